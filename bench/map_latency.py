#!/usr/bin/env python3.12
"""Update latency of the live map view: from a published render state to the page drawn.

Runs the render service, the simulated drive and the map server as processes, opens the page
in a headless Chromium and, at the end of the drive, reads the page's record of every state it
drew (the publish time carried with the state, and the page's own receive, draw and next-frame
times). Prints p50, p99 and the maximum of each stage in milliseconds.

    PYTHON=... python3.12 bench/map_latency.py [--duration S]

Needs the build tree (TARROWIND_BUILD_DIR or build/), libzmq, chromium and chromedriver.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# What the benchmark shares with the tests, and the path set-up, are in harness.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import paths  # noqa: E402

paths.set_up()

TOOLS = str(paths.REPO_DIR / "tools")
sys.path.insert(0, TOOLS)

import webdriver  # noqa: E402


def clock_offset(browser, rounds=25):
    """Browser epoch clock minus ours in ms, from the exchange with the shortest round trip."""
    best = None
    for _ in range(rounds):
        t0 = time.time() * 1000.0
        there = browser.execute("return performance.timeOrigin + performance.now()")
        t1 = time.time() * 1000.0
        if best is None or t1 - t0 < best[1]:
            best = (there - (t0 + t1) / 2.0, t1 - t0)
    return best


def summary(values):
    values = sorted(values)
    cuts = statistics.quantiles(values, n=100, method="inclusive")
    return statistics.median(values), cuts[98], values[-1]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--duration", type=float, default=36.0, help="seconds of drive (default 36: to the destination)")
    args = parser.parse_args(argv)
    if webdriver.find_programs() is None:
        print("map latency: chromium or chromedriver is not installed", file=sys.stderr)
        return 2

    run_dir = tempfile.mkdtemp(prefix="tw-maplat-", dir="/tmp")
    env = dict(os.environ, CORVANE_MSG_DIR=os.path.join(run_dir, "m"), CORVANE_PARAMS_DIR=os.path.join(run_dir, "p"),
               PYTHONPATH=paths.pythonpath())
    procs = []

    def spawn(*cmd, **kw):
        proc = subprocess.Popen([sys.executable, *cmd], env=env, stdin=subprocess.DEVNULL, **kw)
        procs.append(proc)
        return proc

    browser = None
    try:
        mapper = spawn(os.path.join(TOOLS, "mapserver.py"), "--port", "0", stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        url = mapper.stdout.readline().split(" at ", 1)[-1].strip()
        if not url.startswith("http://"):
            raise RuntimeError("the map server did not start")
        spawn(os.path.join(TOOLS, "tarrowind_service.py"), "--build-dir", str(paths.BUILD_DIR),
              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        browser = webdriver.Browser.start(1024, 768)
        browser.get(url)
        browser.wait_for("return window.mapview && window.mapview.design !== null", what="the page")
        offset_before = clock_offset(browser)
        drive_sim = os.path.join(TOOLS, "drive_sim.py")
        # Point the drive at the service's store where it can be told (else it uses the environment's).
        usage = subprocess.run([sys.executable, drive_sim, "--help"], env=env, capture_output=True, text=True).stdout
        store = ["--params-dir", env["CORVANE_PARAMS_DIR"]] if "--params-dir" in usage else []
        spawn(drive_sim, "--quiet", *store, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        print("map latency: drive of %.0f s, page %s" % (args.duration, url), flush=True)
        time.sleep(args.duration)
        offset_after = clock_offset(browser)
        timings = browser.execute("return window.mapview.timings")
    finally:
        if browser:
            browser.close()
        for proc in reversed(procs):
            proc.terminate()
        for proc in procs:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            if proc.stdout:
                proc.stdout.close()
        shutil.rmtree(run_dir, True)

    # Page and service read one system clock; the bracketed reading only checks that, within
    # the uncertainty of a WebDriver round trip.
    offset = (offset_before[0] + offset_after[0]) / 2.0
    slack = max(offset_before[1], offset_after[1]) / 2.0 + 1.0
    if abs(offset) > slack:
        print("map latency: the browser's clock is %+.1f ms off ours; figures corrected by it" % offset)
    else:
        offset = 0.0
    rows = [t for t in timings if t.get("publishedMs") is not None and t.get("paintedMs") is not None]
    if len(rows) < 10:
        print("map latency: only %d states drawn; nothing to measure" % len(rows), file=sys.stderr)
        return 1
    stages = [
        ("published -> page received", [t["receivedMs"] - offset - t["publishedMs"] for t in rows]),
        ("published -> drawn", [t["drawnMs"] - offset - t["publishedMs"] for t in rows]),
        ("published -> next frame (on screen)", [t["paintedMs"] - offset - t["publishedMs"] for t in rows]),
    ]
    print("map latency: %d states drawn over the drive; clock check %+.1f ms within +-%.1f ms"
          % (len(rows), (offset_before[0] + offset_after[0]) / 2.0, slack))
    print("  %-38s %9s %9s %9s" % ("stage", "p50 ms", "p99 ms", "max ms"))
    for name, values in stages:
        p50, p99, most = summary(values)
        print("  %-38s %9.2f %9.2f %9.2f" % (name, p50, p99, most))
    return 0


if __name__ == "__main__":
    sys.exit(main())
