"""Faults of the settings path, each reproduced against the service as a process (or the store
and the tools directly), each held: the service stays alive, publishes and follows its inputs,
and nothing stored is lost.

Every case prints its figures (cycles per second and peak RSS while the fault is in place, the
time until the output follows a new input again) in a table at the end of the run.
"""

import collections
import json
import math
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from corvane.common.params import MAX_VALUE_BYTES, Params
from corvane.plexan import messaging
from harness.proc_status import status_kib

SOURCE_DIR = os.environ.get("TARROWIND_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAUNCHER = os.path.join(SOURCE_DIR, "tools", "tarrowind_service.py")
ROUTE_KEY = "NavigationRoute"

TIMEOUT_S = 20.0
FAULT_WINDOW_S = 2.0  # how long a restarted service runs with the fault in place
# A runaway read must hit this instead of the machine's memory.
ADDRESS_SPACE_LIMIT = 2 * 1024 ** 3

GOOD_ROUTE = json.dumps({
    "routePolylineSimplified": [[48.137, 11.575], [48.138, 11.575], [48.138, 11.577]],
    "destinationLatitude": 48.138, "destinationLongitude": 11.577,
    "nextManeuverLatitude": 48.138, "nextManeuverLongitude": 11.575,
})
REPAIRED_ROUTE = json.dumps({"routePolylineSimplified": [[48.0, 11.0], [48.1, 11.1]], "destinationLatitude": 48.1})

FIGURES = []


def _limit_memory():
    # The sanitizers reserve far more address space than they use.
    if not os.environ.get("TARROWIND_SANITIZER"):
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE_LIMIT, ADDRESS_SPACE_LIMIT))


def _write_value(value):
    def inject(store_dir):
        with open(os.path.join(store_dir, ROUTE_KEY), "wb") as f:
            f.write(value)
    return inject


def _fifo(store_dir):
    path = os.path.join(store_dir, ROUTE_KEY)
    os.unlink(path)
    os.mkfifo(path)


def _symlink_to(target):
    def inject(store_dir):
        path = os.path.join(store_dir, ROUTE_KEY)
        os.unlink(path)
        os.symlink(target, path)
    return inject


def _oversize(store_dir):
    # A valid JSON route, only too large to be a setting.
    with open(os.path.join(store_dir, ROUTE_KEY), "wb") as f:
        f.write(b'{"pad":"')
        f.truncate(getattr(Params, "MAX_VALUE_BYTES", 16 * 2 ** 20) + 1024)
        f.seek(0, os.SEEK_END)
        f.write(b'"}')


def _empty_arrays(store_dir):
    # A good route, and beside it a key holding 5.5 million empty arrays: 16 MiB.
    with open(os.path.join(store_dir, ROUTE_KEY), "wb") as f:
        f.write(GOOD_ROUTE.encode()[:-1] + b',"pad":[' + b"[]," * 5_500_000 + b'[]]}')


# What the service may hold while a fault is in place; the unit's MemoryMax is above it.
PEAK_RSS_LIMIT_MIB = 200

# label, inject(store_dir), a text the service's log must hold afterwards
Fault = collections.namedtuple("Fault", "label inject logged")

SERVICE_FAULTS = (
    Fault("route: destination as words", _write_value(b'{"destinationLatitude": "north"}'), "destinationLatitude"),
    Fault("route: destination null", _write_value(b'{"destinationLatitude": null}'), "destinationLatitude"),
    Fault("route: destination a list", _write_value(b'{"destinationLongitude": [1]}'), "destinationLongitude"),
    Fault("route: destination of 400 digits", _write_value(b'{"destinationLatitude": 1' + b"0" * 400 + b"}"),
          "destinationLatitude"),
    Fault("route: maneuver not a number", _write_value(b'{"nextManeuverLatitude": "x"}'), "nextManeuverLatitude"),
    Fault("route: truncated JSON", _write_value(GOOD_ROUTE.encode()[:40]), "not valid JSON"),
    Fault("store: route key is a FIFO", _fifo, "not a regular file"),
    Fault("store: route key links to /dev/zero", _symlink_to("/dev/zero"), "symbolic link"),
    Fault("store: route key links to a good route", _symlink_to("Elsewhere"), "symbolic link"),
    Fault("store: route value over the size limit", _oversize, "size limit"),
    Fault("route: 16 MiB, 5.5 million empty arrays beside the polyline", _empty_arrays, "arrays and objects"),
)


class ServiceRun:
    """One service process on a store and endpoint directory, fed and watched from here."""

    def __init__(self, test, root, params):
        self.test = test
        self.root = root
        self.msg_dir = os.path.join(root, "m")
        self.params = params
        self.env = dict(os.environ, CORVANE_PARAMS_DIR=params.path, CORVANE_MSG_DIR=self.msg_dir,
                        WAYFOLD_NAV_RENDER_DORMANT_S="0.5")
        self.pm = messaging.PubMaster(["gpsLocation", "cvNavState"], self.msg_dir)
        test.addCleanup(self.pm.close)
        self.sm = messaging.SubMaster(["cvNavRenderState"], self.msg_dir)
        test.addCleanup(self.sm.close)
        self.runs = 0
        self.proc = None
        self.position = (48.1375, 11.5755)

    def start(self):
        self.runs += 1
        self.err_path = os.path.join(self.root, "service-%d.err" % self.runs)
        self.stats_path = os.path.join(self.root, "stats-%d.json" % self.runs)
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([sys.executable, LAUNCHER, "--stats-file", self.stats_path], env=self.env,
                                         stdout=subprocess.DEVNULL, stderr=err, preexec_fn=_limit_memory)
        self.test.addCleanup(self.kill)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=TIMEOUT_S)

    def peak_rss_kib(self):
        # VmHWM of the process itself: ru_maxrss would also count this test's own peak.
        return status_kib(self.proc.pid, "VmHWM")

    def stop(self):
        """SIGTERM; the run's figures, or None when it had already ended or would not stop."""
        self.peak_kib = self.peak_rss_kib() if self.proc.poll() is None else None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5.0)
            except subprocess.TimeoutExpired:
                self.kill()
                return None
        try:
            with open(self.stats_path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def feed(self):
        msg = messaging.new_message("gpsLocation")
        g = msg.gpsLocation
        g.hasFix, g.flags, g.horizontalAccuracy, g.bearingDeg, g.speed = True, 1, 3.0, 45.0, 8.0
        g.latitude, g.longitude = self.position
        self.pm.send("gpsLocation", msg)
        self.pm.send("cvNavState", messaging.new_message("cvNavState", nextManeuverValid=True, nextManeuverDistance=80.0,
                                                         nextManeuverType="turn", nextManeuverDirection=2))

    def wait_for(self, predicate, timeout=TIMEOUT_S):
        """Seconds until a render state satisfies `predicate`, or None (timeout or process ended)."""
        start = time.monotonic()
        while time.monotonic() - start < timeout:
            if self.proc.poll() is not None:
                return None
            self.feed()
            self.sm.update(50)
            if self.sm.updated["cvNavRenderState"] and predicate(self.sm["cvNavRenderState"]):
                return time.monotonic() - start
        return None

    def follows_a_new_position(self, timeout=TIMEOUT_S):
        self.position = (round(self.position[0] + 0.001, 6), self.position[1])
        lat = self.position[0]
        return self.wait_for(lambda r: r.active and abs(r.currentLatitude - lat) < 1e-9, timeout)


def _store_files(path):
    files = {}
    for name in sorted(os.listdir(path)):
        full = os.path.join(path, name)
        if os.path.islink(full):
            files[name] = ("link", os.readlink(full))
        elif os.path.isfile(full):
            with open(full, "rb") as f:
                files[name] = f.read()
        else:
            files[name] = ("other", os.lstat(full).st_mode)
    return files


def _fmt(value, unit=""):
    if value is None:
        return "-"
    if isinstance(value, float):
        return "%.2f%s" % (value, unit)
    return "%s%s" % (value, unit)


class ServiceFaultsTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tw-flt-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.root, True)

    def run_fault(self, fault):
        """Figures of one fault, and what went wrong."""
        problems = []
        self.runs = getattr(self, "runs", 0) + 1
        params = Params(os.path.join(self.root, "p-%d" % self.runs))
        params.put_bool("NavigationEnabled", True)
        params.put_bool("OnScreenNavigation", True)
        params.put("Elsewhere", GOOD_ROUTE)
        params.put(ROUTE_KEY, GOOD_ROUTE)
        svc = ServiceRun(self, os.path.join(self.root, "r-%d" % self.runs), params)
        os.makedirs(svc.root, exist_ok=True)
        svc.start()
        if svc.wait_for(lambda r: r.active and len(r.routePolylineSimplified) == 3) is None:
            self.fail("no first render state:\n" + svc.stderr())

        fault.inject(params.path)
        stored = _store_files(params.path)
        figures = {"fault": fault.label, "follow_s": svc.follows_a_new_position()}
        if figures["follow_s"] is None:
            problems.append("output stopped following the position")
        stats = svc.stop()
        if stats is None or stats.get("status") != 0:
            problems.append("first run ended badly: %s\n%s" % (stats, svc.stderr()[-2000:]))
        log = svc.stderr()

        # At every restart the fault is still there from the first cycle.
        svc.start()
        started = svc.wait_for(lambda r: r.active, timeout=TIMEOUT_S)
        if started is None:
            problems.append("restart with the fault in place published nothing")
        else:
            time.sleep(FAULT_WINDOW_S)
        stats = svc.stop()
        if stats is None or stats.get("status") != 0:
            problems.append("restarted run ended badly: %s\n%s" % (stats, svc.stderr()[-2000:]))
        if stats:
            figures["cycles_per_s"] = stats["cycles"] / stats["wall_s"]
            figures["max_rss_mib"] = (svc.peak_kib or stats["max_rss_kib"]) / 1024.0
            figures["ended"] = stats["stopped_by"]
        log += svc.stderr()
        if figures.get("max_rss_mib", 0) > PEAK_RSS_LIMIT_MIB and not os.environ.get("TARROWIND_SANITIZER"):
            problems.append("peak RSS %.0f MiB, over %d MiB" % (figures["max_rss_mib"], PEAK_RSS_LIMIT_MIB))
        if fault.logged not in log:
            problems.append("the log does not name the fault (%r)" % fault.logged)
        if log.count(fault.logged) > 2 * svc.runs + 2:
            problems.append("the fault is logged %d times, not once per run" % log.count(fault.logged))
        if _store_files(params.path) != stored:
            problems.append("the store changed")

        # Repaired, the route is followed again.
        svc.start()
        params.remove(ROUTE_KEY)
        params.put(ROUTE_KEY, REPAIRED_ROUTE)
        repaired = svc.wait_for(lambda r: r.active and len(r.routePolylineSimplified) == 2)
        figures["repair_s"] = repaired
        if repaired is None:
            problems.append("a repaired route is not followed")
        svc.stop()
        return figures, problems

    def test_service_holds_under_each_fault(self):
        for fault in SERVICE_FAULTS:
            with self.subTest(fault.label):
                figures, problems = self.run_fault(fault)
                FIGURES.append(figures)
                self.assertEqual(problems, [])

    def test_a_large_route_rewritten_every_second_is_followed_without_stalling_the_cycle(self):
        params = Params(os.path.join(self.root, "p-large"))
        params.put_bool("NavigationEnabled", True)
        params.put_bool("OnScreenNavigation", True)
        params.put(ROUTE_KEY, GOOD_ROUTE)
        svc = ServiceRun(self, os.path.join(self.root, "r-large"), params)
        os.makedirs(svc.root, exist_ok=True)
        svc.start()
        self.assertIsNotNone(svc.wait_for(lambda r: r.active and len(r.routePolylineSimplified) == 3), svc.stderr())
        points = [{"latitude": 48.0 + i * 1e-7, "longitude": 11.0 + i * 1e-7} for i in range(240_000)]

        def route(n):  # about 12 MB, within the store's limit
            return json.dumps({"routePolylineSimplified": points, "destinationLatitude": 48.0 + n * 1e-3,
                               "destinationLongitude": 11.0})

        rewrites, newest = 6, None
        for n in range(1, rewrites + 1):
            written = time.monotonic()
            params.put(ROUTE_KEY, route(n))
            newest = 48.0 + n * 1e-3
            while time.monotonic() - written < 1.0:
                svc.feed()
                svc.sm.update(50)
        # The newest route is shown, thinned as every long route is.
        took = svc.wait_for(lambda r: abs(r.destinationLatitude - newest) < 1e-9
                            and len(r.routePolylineSimplified) == _max_route_points())
        self.assertIsNotNone(took, svc.stderr()[-2000:])
        stats = svc.stop()
        self.assertEqual(stats and stats.get("status"), 0, svc.stderr()[-2000:])
        FIGURES.append({"fault": "route: 12 MB rewritten every second",
                        "note": "%.2f cycles/s over %d rewrites, RSS %.0f MiB, newest route shown after %.2f s"
                                % (stats["cycles"] / stats["wall_s"], rewrites, (svc.peak_kib or 0) / 1024.0, took)})


def _max_route_points():
    from corvane_private.wayfold import runtime_common

    return runtime_common.MAX_ROUTE_POINTS



KILLED_WRITERS = """
import os, random, signal, sys, time
from corvane.common.params import MAX_VALUE_BYTES, Params
path, size, kills = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(7)
for _ in range(kills):
    pid = os.fork()
    if pid == 0:
        try:
            store = Params(path)
            while True:
                store.put("Big", b"b" * size)
                store.put("Big", b"a" * size)
        finally:
            os._exit(0)
    time.sleep(rng.uniform(0.0, 0.01))
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
"""


def _tmp_files(path):
    names = [name for name in os.listdir(path) if name.startswith(".tmp-")]
    return len(names), sum(os.lstat(os.path.join(path, name)).st_size for name in names)


class StoreFaultsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tw-flt-store-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_writers_killed_mid_write_leave_nothing_behind_once_the_store_is_opened(self):
        size = 512 * 1024
        values = (b"a" * size, b"b" * size)
        Params(self.dir).put("Big", values[0])
        # The forking happens in a single-threaded helper process.
        subprocess.run([sys.executable, "-c", KILLED_WRITERS, self.dir, str(size), "200"], check=True, timeout=120,
                       stderr=subprocess.DEVNULL)
        left, left_bytes = _tmp_files(self.dir)
        store = Params(self.dir)
        cleaned, cleaned_bytes = _tmp_files(self.dir)
        FIGURES.append({"fault": "store: 200 writers killed mid-write",
                        "note": "temporary files %d (%.1f MiB) after the kills, %d (%.1f MiB) once opened"
                                % (left, left_bytes / 2 ** 20, cleaned, cleaned_bytes / 2 ** 20)})
        self.assertEqual(cleaned, 0)
        self.assertIn(store.get("Big"), values)
        self.assertEqual(store.all_keys(), ["Big"])


class ToolFaultsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tw-flt-tool-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = dict(os.environ, CORVANE_PARAMS_DIR=os.path.join(self.dir, "p"),
                        CORVANE_MSG_DIR=os.path.join(self.dir, "m"))

    def cli(self, *args, **kwargs):
        return subprocess.run([sys.executable, "-m", "corvane.cli"] + list(args), env=self.env, capture_output=True,
                              timeout=TIMEOUT_S, **kwargs)

    def test_param_put_gives_up_on_a_store_held_locked_naming_the_holder(self):
        params = Params(self.env["CORVANE_PARAMS_DIR"])
        params.put("NavigationEnabled", b"0")
        holder = subprocess.Popen([sys.executable, "-c", "import fcntl, os, sys; fd = os.open(sys.argv[1], os.O_RDONLY);"
                                   "fcntl.flock(fd, fcntl.LOCK_EX); print(flush=True); sys.stdin.read()", params.path],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.stdin.close)
        holder.stdout.readline()
        done = self.cli("param", "put", "NavigationEnabled", "1")
        self.assertNotEqual(done.returncode, 0)
        said = done.stderr.decode()
        self.assertIn("locked by pid %d" % holder.pid, said)
        self.assertEqual(len(said.strip().splitlines()), 1, said)
        self.assertEqual(params.get("NavigationEnabled"), b"0")

    def test_param_put_stops_reading_its_input_past_the_size_limit(self):
        proc = subprocess.Popen([sys.executable, "-m", "corvane.cli", "param", "put", ROUTE_KEY, "-"], env=self.env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(proc.wait)
        chunk, written = b"x" * (1 << 20), 0
        try:
            while written < 16 * MAX_VALUE_BYTES:  # far more than it may hold
                proc.stdin.write(chunk)
                written += len(chunk)
        except BrokenPipeError:
            pass
        finally:
            try:
                proc.stdin.close()
            except BrokenPipeError:
                pass
        self.assertLess(written, 16 * MAX_VALUE_BYTES, "the whole input was read")
        err = proc.stderr.read().decode()
        proc.stdout.close()
        proc.stderr.close()
        self.assertNotEqual(proc.wait(), 0)
        self.assertIn("over the size limit", err)
        self.assertIsNone(Params(self.env["CORVANE_PARAMS_DIR"]).get(ROUTE_KEY))

    def test_param_put_refuses_a_misfit_route_and_keeps_the_stored_one(self):
        params = Params(self.env["CORVANE_PARAMS_DIR"])
        params.put(ROUTE_KEY, GOOD_ROUTE)
        refused = [
            '{"destinationLatitude": "north"}',
            '{"destinationLatitude": null}',
            '{"destinationLatitude": 1' + "0" * 400 + "}",
            '{"nextManeuverLatitude": "x"}',
            '{"destinationLatitude": 91}',
            '{"routePolylineSimplified": [[48.1, 11.5], ["48.2", 11.6]]}',
            '{"routePolylineSimplified": 5}',
            '[1]',
            GOOD_ROUTE[:40],
            # What the service would not keep: a key it does not read, and a setting over the caps.
            GOOD_ROUTE[:-1] + ', "pad": 1}',
            GOOD_ROUTE[:-1] + ', "routeName": "x"}',
            '{"routePolylineSimplified": [[48.1, 11.5]], "pad": [' + "[]," * 300_000 + '[]]}',
        ]
        stored = []
        for text in refused:
            done = (self.cli("param", "put", ROUTE_KEY, "-", input=text.encode()) if len(text) > 65536
                    else self.cli("param", "put", ROUTE_KEY, text))
            if done.returncode == 0:
                stored.append(text)
            with self.subTest(text=text[:40]):
                self.assertEqual(done.returncode, 2, done.stderr)
                lines = done.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertIn(ROUTE_KEY, lines[0])
                self.assertEqual(params.get(ROUTE_KEY), GOOD_ROUTE.encode())
        FIGURES.append({"fault": "param put: misfit routes", "note": "%d of %d stored" % (len(stored), len(refused))})

        flags = self.cli("param", "put", "NavigationDebugFlags", "[false]")
        self.assertEqual(flags.returncode, 2, flags.stderr)
        self.assertIsNone(params.get("NavigationDebugFlags"))
        accepted = [(ROUTE_KEY, REPAIRED_ROUTE), ("NavigationDebugFlags", '{"allow_render": "off"}'),
                    ("NavigationEnabled", "on")]  # a switch: not JSON, not checked as JSON
        for key, text in accepted:
            with self.subTest(accepted=key):
                done = self.cli("param", "put", key, text)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(params.get(key), text.encode())
        done = self.cli("param", "put", ROUTE_KEY, "-", input=b'{"destinationLatitude": "north"}')
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertEqual(params.get(ROUTE_KEY), REPAIRED_ROUTE.encode())

    def test_watch_prints_strict_json_for_non_finite_numbers(self):
        pm = messaging.PubMaster(["cvNavRenderState"], self.env["CORVANE_MSG_DIR"])
        self.addCleanup(pm.close)
        watch = subprocess.Popen([sys.executable, "-m", "corvane.cli", "watch", "cvNavRenderState", "--count", "3",
                                  "--timeout", str(TIMEOUT_S)], env=self.env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        self.addCleanup(watch.kill)
        deadline = time.monotonic() + TIMEOUT_S
        while watch.poll() is None and time.monotonic() < deadline:
            msg = messaging.new_message("cvNavRenderState", active=True, currentLatitude=math.nan,
                                        bearingDeg=math.inf, currentLongitude=11.5)
            pm.send("cvNavRenderState", msg)
            time.sleep(0.05)
        out, err = watch.communicate(timeout=TIMEOUT_S)

        def refuse(name):
            raise ValueError("not JSON: " + name)

        lines = out.decode().splitlines()
        self.assertEqual(len(lines), 3)
        strict = 0
        for line in lines:
            try:
                data = json.loads(line, parse_constant=refuse)["data"]
            except ValueError:
                continue
            strict += 1
            self.assertEqual((data["currentLatitude"], data["bearingDeg"], data["currentLongitude"]), (None, None, 11.5))
        FIGURES.append({"fault": "watch: NaN and infinite fields", "note": "%d of %d lines strict JSON" % (strict, len(lines))})
        self.assertEqual(strict, len(lines))
        notes = err.decode().splitlines()
        self.assertEqual(len([n for n in notes if "currentLatitude" in n]), 1, notes)
        self.assertEqual(len([n for n in notes if "bearingDeg" in n]), 1, notes)


def tearDownModule():
    print("\nfault figures:")
    for row in FIGURES:
        if "note" in row:
            print("  %-42s %s" % (row["fault"], row["note"]))
            continue
        print("  %-42s restarted: %s cycles/s, RSS %s, ended by %s; follows a new position after %s; "
              "repaired route after %s" % (
                  row["fault"], _fmt(row.get("cycles_per_s")), _fmt(row.get("max_rss_mib"), " MiB"),
                  row.get("ended", "-"), _fmt(row.get("follow_s"), " s"), _fmt(row.get("repair_s"), " s")))
    sys.stdout.flush()


if __name__ == "__main__":
    unittest.main()
