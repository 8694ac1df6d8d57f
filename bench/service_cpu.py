"""CPU use of the render service as a process, with a long route in the settings store.

Starts tools/tarrowind_service.py on a temporary settings store and endpoint directory, feeds it
a GPS fix (10 Hz) and navigation state (5 Hz) from this process, lets it settle, then prints the
share of one core its process used over the measured window, for each case and route size:
"still", a fix that stays put (the service publishes once per dormant interval), and "driving",
a fix that moves on every 0.1 s (the service publishes in every cycle).

  python bench/service_cpu.py                       # both cases, routes of 0 and 200,000 points
  python bench/service_cpu.py --case driving --points 200000 --seconds 30
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# What the benchmark shares with the tests, and the path set-up, are in harness.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import paths  # noqa: E402

paths.set_up()

LAUNCHER = os.path.join(str(paths.REPO_DIR), "tools", "tarrowind_service.py")
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def route_text(points):
    lat0, lon0 = 48.137154, 11.576124
    pairs = ",".join("[%.7f,%.7f]" % (lat0 + i * 1e-6, lon0 + i * 1e-6) for i in range(points))
    return '{"routePolylineSimplified":[%s],"destinationLatitude":48.35,"destinationLongitude":11.77}' % pairs


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime, stime


CASES = ("still", "driving")
# How far a driving fix moves in each 0.1 s: about 1.1 m north, enough to change the rounded
# position the service compares.
DRIVING_STEP_DEG = 1e-5


def measure(points, seconds, settle, launcher, case="still"):
    root = tempfile.mkdtemp(prefix="tw-svc-cpu-", dir="/tmp")
    try:
        from corvane.common.params import Params
        from corvane.plexan import messaging

        params = Params(os.path.join(root, "p"))
        params.put("NavigationEnabled", "1")
        params.put("OnScreenNavigation", "1")
        if points:
            params.put("NavigationRoute", route_text(points))
        msg_dir = os.path.join(root, "m")
        env = dict(os.environ, CORVANE_PARAMS_DIR=params.path, CORVANE_MSG_DIR=msg_dir, CORVANE_LOG_LEVEL="error",
                   PYTHONPATH=paths.pythonpath())
        pm = messaging.PubMaster(["gpsLocation", "cvNavState"], msg_dir)
        stats_path = os.path.join(root, "stats.json")
        err_path = os.path.join(root, "service.err")
        with open(err_path, "wb") as err:
            proc = subprocess.Popen([sys.executable, launcher, "--stats-file", stats_path], env=env,
                                    stdout=subprocess.DEVNULL, stderr=err)
        try:
            start = time.monotonic()
            window = None
            tick = 0
            while time.monotonic() - start < settle + seconds:
                if proc.poll() is not None:
                    with open(err_path, "rb") as f:
                        tail = f.read()[-2000:].decode("utf-8", "replace")
                    raise RuntimeError("service ended with status %d:\n%s" % (proc.returncode, tail))
                gps = messaging.new_message("gpsLocation")
                g = gps.gpsLocation
                latitude = 48.1375 + (tick * DRIVING_STEP_DEG if case == "driving" else 0.0)
                g.hasFix, g.flags, g.latitude, g.longitude, g.horizontalAccuracy = True, 1, latitude, 11.5755, 3.0
                pm.send("gpsLocation", gps)
                if tick % 2 == 0:
                    pm.send("cvNavState", messaging.new_message("cvNavState", nextManeuverValid=True,
                                                                nextManeuverDistance=120.0))
                tick += 1
                if window is None and time.monotonic() - start >= settle:
                    window = (time.monotonic(), cpu_seconds(proc.pid))
                time.sleep(0.1)
            wall, cpu = time.monotonic() - window[0], cpu_seconds(proc.pid) - window[1]
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=30)
            pm.close()
        with open(stats_path) as f:
            stats = json.load(f)
        return 100.0 * cpu / wall, stats
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, action="append", help="route size (repeatable; default 0 and 200000)")
    parser.add_argument("--case", choices=CASES, action="append", help="still or driving (repeatable; default both)")
    parser.add_argument("--seconds", type=float, default=10.0, help="measured window per route size (default 10)")
    parser.add_argument("--settle", type=float, default=3.0, help="seconds before the window opens (default 3)")
    parser.add_argument("--launcher", default=LAUNCHER, help="service launcher to run (default: this checkout's)")
    args = parser.parse_args(argv)
    print("service at 5 Hz; CPU over %.0f s after %.0f s of settling:" % (args.seconds, args.settle))
    for case in args.case or CASES:
        for points in args.points or (0, 200_000):
            percent, stats = measure(points, args.seconds, args.settle, args.launcher, case)
            print("  %-7s route of %7s points: %5.2f %% of one core  (whole run: %.2f %% over %.1f s, %d cycles, "
                  "%s published, peak RSS %.1f MiB)" % (
                      case, "{:,}".format(points), percent, stats["cpu_percent"], stats["wall_s"], stats["cycles"],
                      stats.get("published", "?"), stats["max_rss_kib"] / 1024.0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
