"""Soak run: the render service as a process under a fast-changing drive, memory sampled.

Starts tools/tarrowind_service.py with its own settings store and message directory, then for
the given time publishes GPS fixes at 20 Hz (position, bearing and speed change in every
fix; the fix drops out for a moment every few seconds) and cvNavState at 10 Hz, rewrites the
route setting every three render cycles (from a few points to more than the render message
carries, now and then an unusable value: invalid JSON, NaN constants, nothing), switches the
debug flags every five cycles and rendering off and on again every ten seconds; every five
seconds a messaging fault is thrown in (a frame over its service's limit, a maneuver type over
its bound, a frame of empty lists, a burst of connections that never greet). The service's
VmRSS is read every second; after the warm-up it must stay flat.

Then the fault phase runs each fault of service_faults.FAULTS against a fresh service (stderr
closed, gone or full, a killed child under --supervise, ...): each must leave the service
alive, publishing and following its inputs, and stop cleanly.

Prints the figures; exits non-zero when the service died, stopped badly, published too little
or grew, or a fault was not held.

    python3.12 checks/soak_drive.py [--duration 60] [--build-dir build] [--no-faults]
"""

import argparse
import json
import math
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import paths  # noqa: E402

# The stand-in host, the fault tables and the /proc reader.
paths.set_up(suites=True)
from harness.proc_status import status_kib  # noqa: E402

REPO = str(paths.REPO_DIR)

GPS_SERVICE = "gpsLocation"
ROUTE_PARAM = "NavigationRoute"
FLAGS_PARAM = "NavigationDebugFlags"
ORIGIN = (48.1372, 11.5754)
M_PER_DEG = 111_320.0
TICK_S = 0.05
CYCLE_S = 0.2


def rss_kib(pid):
    kib = status_kib(pid, "VmRSS")
    if kib is None:
        raise RuntimeError("no VmRSS for pid %d" % pid)
    return kib


def position_at(t):
    """A figure of eight about 600 m across, driven once every 40 s."""
    a = 2.0 * math.pi * t / 40.0
    east = 300.0 * math.sin(a)
    north = 150.0 * math.sin(2.0 * a)
    lat = ORIGIN[0] + north / M_PER_DEG
    lon = ORIGIN[1] + east / (M_PER_DEG * math.cos(math.radians(ORIGIN[0])))
    d_east = 300.0 * math.cos(a)
    d_north = 300.0 * math.cos(2.0 * a)
    bearing = math.degrees(math.atan2(d_east, d_north)) % 360.0
    speed = 2.0 * math.pi / 40.0 * math.hypot(d_east, d_north)
    return lat, lon, bearing, speed


def route_value(write):
    """The route setting for the n-th write: bytes, or None to clear it."""
    if write % 10 == 7:
        return b'{"routePolylineSimplified": [[48.1, 11.5], '  # cut short: invalid JSON
    if write % 17 == 11:
        return None
    if write % 23 == 19:
        return b'{"destinationLatitude": NaN, "routePolylineSimplified": [[48.1, Infinity]]}'
    # From two points to more than the message carries, so thinning runs too.
    count = (2, 40, 400, 1500, 2600, 3200)[write % 6]
    points = []
    for i in range(count):
        a = 2.0 * math.pi * i / max(count, 1)
        points.append({"latitude": round(ORIGIN[0] + 0.004 * math.sin(a) + write * 1e-7, 7),
                       "longitude": round(ORIGIN[1] + 0.006 * math.cos(a), 7)})
    payload = {
        "routePolylineSimplified": points,
        "destinationLatitude": points[-1]["latitude"],
        "destinationLongitude": points[-1]["longitude"],
        "nextManeuverLatitude": points[len(points) // 2]["latitude"],
        "nextManeuverLongitude": points[len(points) // 2]["longitude"],
    }
    return json.dumps(payload, separators=(",", ":")).encode()


FLAG_VALUES = (b'{"allow_render": true}', b'{"allow_render": "off"}', b"",
               b'{"allow_on_screen_navigation": 1, "allow_render": 1}', b"not json")


def fault_phase(pythonpath):
    """Runs every fault of the table; returns the problems."""
    from harness import service_faults

    problems = []
    held = 0
    for fault in service_faults.FAULTS:
        outcome = service_faults.run_fault(fault, pythonpath=pythonpath, timeout=20.0)
        print("soak: fault: " + service_faults.describe(outcome), flush=True)
        if outcome.error is None:
            held += 1
        else:
            problems.append("fault %r not held: %s" % (fault.name, outcome.error))
    print("soak: faults held: %d of %d" % (held, len(service_faults.FAULTS)))
    return problems


def throw_fault(n, pm, msg_dir, idle, faults):
    """The n-th messaging fault: each is refused or timed out by the service, which goes on."""
    kind = n % 4
    if kind == 0:
        faults.raw_send(pm, GPS_SERVICE, faults.frame_of(GPS_SERVICE, {"source": "x" * 4096}))
    elif kind == 1:
        faults.raw_send(pm, "cvNavState", faults.frame_of("cvNavState", {"nextManeuverType": "turn" * 1000}))
    elif kind == 2:
        faults.raw_send(pm, GPS_SERVICE, faults.frame_of(GPS_SERVICE, {}).replace(b'"data"', b'"x":[' + b"[]," * 300 + b'[]],"data"'))
    else:
        while idle:
            idle.pop().close()
        for _ in range(300):
            conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                conn.connect(os.path.join(msg_dir, "cvNavRenderState"))
            except OSError:
                conn.close()
                continue
            idle.append(conn)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--duration", type=float, default=60.0, help="seconds (default: 60)")
    parser.add_argument("--warmup", type=float, default=None,
                        help="seconds before memory must be flat (default: a quarter, at most 15)")
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build"))
    parser.add_argument("--max-growth-kib", type=int, default=2048,
                        help="allowed RSS growth after the warm-up (default: %(default)s KiB)")
    parser.add_argument("--no-faults", action="store_true", help="skip the fault phase")
    args = parser.parse_args(argv)
    warmup = args.warmup if args.warmup is not None else min(15.0, args.duration / 4.0)

    work = tempfile.TemporaryDirectory(prefix="tarrowind-soak-")
    params_dir = os.path.join(work.name, "params")
    msg_dir = os.path.join(work.name, "msg")
    os.environ["CORVANE_PARAMS_DIR"] = params_dir
    os.environ["CORVANE_MSG_DIR"] = msg_dir
    from corvane.common.params import Params
    from corvane.plexan import messaging
    import messaging_faults

    params = Params()
    params.put_bool("NavigationEnabled", True)
    params.put_bool("OnScreenNavigation", True)
    params.put(ROUTE_PARAM, route_value(0))
    pm = messaging.PubMaster([GPS_SERVICE, "cvNavState"])
    sm = messaging.SubMaster(["cvNavRenderState"])

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.join(os.path.abspath(args.build_dir), "python"), os.path.join(REPO, "standin")])
    stats_file = os.path.join(work.name, "stats.json")
    service_log = open(os.path.join(work.name, "service.log"), "wb")
    service = subprocess.Popen(
        [sys.executable, os.path.join(REPO, "tools", "tarrowind_service.py"),
         "--build-dir", os.path.abspath(args.build_dir), "--stats-file", stats_file],
        env=env, stdout=service_log, stderr=subprocess.STDOUT)

    samples = []
    received = route_writes = faults_thrown = 0
    idle = []
    started = time.monotonic()
    next_sample = started
    tick = 0
    failure = None
    try:
        while True:
            now = time.monotonic()
            t = now - started
            if t >= args.duration:
                break
            if service.poll() is not None:
                failure = "the service exited early with status %d" % service.returncode
                break
            if now >= next_sample:
                samples.append((t, rss_kib(service.pid)))
                next_sample += 1.0

            lat, lon, bearing, speed = position_at(t)
            fix = (tick // 20) % 9 != 4  # a second without a fix every nine seconds
            gps = messaging.new_message(GPS_SERVICE)
            g = getattr(gps, GPS_SERVICE)
            g.hasFix = fix
            g.flags = 1 if fix else 0
            if fix:
                g.latitude, g.longitude = lat, lon
                g.bearingDeg, g.speed, g.horizontalAccuracy = bearing, speed, 3.0
            pm.send(GPS_SERVICE, gps)

            if tick % 2 == 0:
                nav = messaging.new_message("cvNavState")
                n = nav.cvNavState
                n.active = True
                n.nextManeuverValid = (tick // 140) % 2 == 0
                n.nextManeuverDistance = 300.0 - (t * 17.0) % 300.0
                n.nextManeuverType = ("turn", "fork", "roundabout", "arrive")[(tick // 60) % 4]
                n.nextManeuverDirection = (tick // 30) % 9
                pm.send("cvNavState", nav)

            cycle, phase = divmod(tick, round(CYCLE_S / TICK_S))
            if phase == 0 and cycle % 3 == 0:
                route_writes += 1
                value = route_value(route_writes)
                if value is None:
                    params.remove(ROUTE_PARAM)
                else:
                    params.put(ROUTE_PARAM, value)
            if phase == 0 and cycle % 5 == 0:
                params.put(FLAGS_PARAM, FLAG_VALUES[(cycle // 5) % len(FLAG_VALUES)])
            if phase == 0 and cycle % 50 == 45:
                params.put_bool("NavigationEnabled", False)
            if phase == 0 and cycle % 50 == 0:
                params.put_bool("NavigationEnabled", True)
            if phase == 0 and cycle % 25 == 12:
                faults_thrown += 1
                throw_fault(faults_thrown, pm, msg_dir, idle, messaging_faults)

            sm.update(0)
            if sm.updated["cvNavRenderState"]:
                received += 1
            tick += 1
            time.sleep(max(0.0, started + tick * TICK_S - time.monotonic()))
        if failure is None:
            samples.append((time.monotonic() - started, rss_kib(service.pid)))
    finally:
        for conn in idle:
            conn.close()
        if service.poll() is None:
            service.send_signal(signal.SIGTERM)
        try:
            service.wait(timeout=15)
        except subprocess.TimeoutExpired:
            service.kill()
            service.wait()
            failure = failure or "the service did not stop on SIGTERM"
        service_log.close()

    try:
        with open(stats_file, encoding="utf-8") as f:
            stats = json.load(f)
    except (OSError, ValueError):
        stats = {}
    with open(os.path.join(work.name, "service.log"), "rb") as f:
        log_tail = f.read()[-3000:].decode("utf-8", "replace")

    problems = []
    if failure:
        problems.append(failure)
    if service.returncode != 0:
        problems.append("service exit status %s" % service.returncode)
    cycles = stats.get("cycles", 0)
    published = stats.get("published", 0)
    if cycles < args.duration * 5 * 0.8:
        problems.append("only %d cycles in %.0f s" % (cycles, args.duration))
    if published < cycles * 0.5:
        problems.append("only %d of %d cycles published" % (published, cycles))
    if received == 0:
        problems.append("no render state received")

    after_warmup = [kib for t, kib in samples if t >= warmup]
    figures = {"duration_s": args.duration, "warmup_s": warmup, "cycles": cycles,
               "published": published, "received_by_driver": received,
               "route_writes": route_writes, "faults_thrown": faults_thrown, "samples": len(samples)}
    if samples and len(after_warmup) >= 4:
        # The first sample after the service has loaded (the one at 0 s is the bare process).
        start_kib = next((k for t, k in samples if t >= 1.0), samples[0][1])
        warm_kib = statistics.median(after_warmup[:3])
        end_kib = statistics.median(after_warmup[-3:])
        ts = [t for t, _ in samples if t >= warmup]
        slope = statistics.linear_regression(ts, after_warmup).slope * 60.0
        figures.update(rss_start_kib=start_kib, rss_after_warmup_kib=warm_kib,
                       rss_end_kib=samples[-1][1], rss_max_kib=max(k for _, k in samples),
                       growth_after_warmup_kib=end_kib - warm_kib,
                       slope_kib_per_min=round(slope, 1))
        if end_kib - warm_kib > args.max_growth_kib:
            problems.append("RSS grew by %d KiB after the warm-up" % (end_kib - warm_kib))
    else:
        problems.append("too few memory samples (%d)" % len(samples))

    print("soak: %s" % json.dumps(figures, sort_keys=True))
    if "rss_start_kib" in figures:
        print("soak: RSS start %d KiB, after warm-up %d KiB, end %d KiB (growth after warm-up "
              "%+d KiB, trend %+.1f KiB/min); %d cycles, %d published, %d route writes"
              % (figures["rss_start_kib"], figures["rss_after_warmup_kib"],
                 figures["rss_end_kib"], figures["growth_after_warmup_kib"],
                 figures["slope_kib_per_min"], cycles, published, route_writes))
    print("soak: RSS samples (s, KiB): %s"
          % " ".join("%.0f:%d" % (t, k) for t, k in samples))
    work.cleanup()
    if not args.no_faults:
        problems += fault_phase(env["PYTHONPATH"])
    if problems:
        print("soak: FAILED: %s" % "; ".join(problems), file=sys.stderr)
        print("soak: service log (tail):\n%s" % log_tail, file=sys.stderr)
        return 1
    print("soak: memory flat after the warm-up; service stopped cleanly")
    return 0


if __name__ == "__main__":
    sys.exit(main())
