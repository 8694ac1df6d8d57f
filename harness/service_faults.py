"""Faults a user's machine throws at the render service, and the checks that it holds.

FAULTS is the one table of them. The fault suite (test_faults_service.py), the soak run's
fault phase (checks/soak_drive.py) and the figures script (bench/faults.py) all run it through
run_fault, which starts the service as a process with the fault in place, injects what is
injected while it runs, and measures whether and how fast its output follows its inputs again.

To add a fault, add a row: how its stderr is set up, whether it runs supervised, and what is
done before the start, while it runs and after the stop (see Fault).
"""

import collections
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

from .proc_status import status_kib

SOURCE_DIR = os.environ.get("TARROWIND_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GPS_SERVICE = "gpsLocation"
ROUTE_PARAM = "NavigationRoute"
ROUTE = {
    "routePolylineSimplified": [[48.137, 11.575], [48.138, 11.575], [48.138, 11.577]],
    "destinationLatitude": 48.138,
    "destinationLongitude": 11.577,
    "nextManeuverLatitude": 48.138,
    "nextManeuverLongitude": 11.575,
}
ORIGIN_LAT, ORIGIN_LON = 48.1375, 11.5755
STEP_DEG = 1e-4  # about 11 m: every step is a different position to the render cycle
INPUT_PERIOD_S = 0.1  # inputs change twice per render cycle, so every cycle publishes
FOLLOW_TIMEOUT_S = 30.0
RATE_WINDOW_S = 2.0
# Supervised runs restart quickly, so a restart shows within a test.
SUPERVISE_ARGS = ("--supervise", "--restart-delay", "0.2", "--restart-delay-max", "1.0")
# ... and a stopped child shows soon, where the launcher checks for that.
STALL_ARGS = ("--stall-after", "2")


class Fault(collections.namedtuple("Fault", "name stderr supervise prepare inject check stop figures")):
    """One fault.

    stderr: "file" (an ordinary log file), "closed", "gone" (a pipe whose reader has gone) or
    "full" (a pipe filled up and never read). supervise: run under --supervise. prepare(run)
    runs before the start; inject(run) once the service follows its inputs, returning the
    monotonic time at which the fault is over (from then on the output must follow again);
    check(run, stats) after the stop; each may be None. stop: the signal that stops the run.
    figures: whether the stats file holds the figures afterwards.
    """


def fault(name, stderr="file", supervise=False, prepare=None, inject=None, check=None, stop=signal.SIGTERM,
          figures=True):
    return Fault(name, stderr, supervise, prepare, inject, check, stop, figures)


def _lines_dropped(run, stats):
    assert stats.get("log_dropped", 0) >= 1, "no log line counted as dropped: %r" % (stats,)


def _plant_symlink(run):
    run.victim = os.path.join(run.dir, "victim")
    with open(run.victim, "w") as f:
        f.write("precious\n")
    os.symlink(run.victim, run.stats_path + ".tmp")


def _symlink_not_followed(run, stats):
    with open(run.victim) as f:
        assert f.read() == "precious\n", "the planted symlink was written through"
    assert os.path.islink(run.stats_path + ".tmp"), "the planted symlink was removed"
    assert not os.path.islink(run.stats_path)


def _stats_file_a_node(run):
    """The stats file named after a FIFO, and as root after a private copy of /dev/null too."""
    run.nodes = [os.path.join(run.dir, "fifo")]
    os.mkfifo(run.nodes[0])
    if os.geteuid() == 0:
        run.nodes.append(os.path.join(run.dir, "null"))
        os.mknod(run.nodes[1], 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    run.stats_path = run.nodes[-1]


def _node_left_alone(run, stats):
    kind = stat.S_ISCHR if run.stats_path.endswith("null") else stat.S_ISFIFO
    assert kind(os.lstat(run.stats_path).st_mode), "the stats file's node was replaced"
    said = [line for line in run.stderr_text().splitlines() if "stats file" in line]
    assert len(said) == 1 and "not a regular file" in said[0], said


def _kill_child(run):
    os.kill(run.service_pid(), signal.SIGKILL)
    killed = time.monotonic()
    run.wait_for_new_child()
    return killed


def _stop_child(run):
    os.kill(run.service_pid(), signal.SIGSTOP)
    stopped = time.monotonic()
    run.wait_for_new_child()
    return stopped


def _restarted(run, stats):
    assert stats["runs"] >= 2 and stats["failures"] >= 1, stats
    # The service's own figures, over both runs, as an unsupervised run gives them.
    for key in ("cycles", "published", "received", "cpu_s", "cpu_percent", "wall_s", "max_rss_kib", "log_dropped"):
        assert key in stats, "no %r in the supervisor's figures: %r" % (key, stats)
    assert stats["cycles"] > 0 and stats["received"].get("gpsLocation", 0) > 0, stats


def _bad_route_then_good(run):
    run.params.put(ROUTE_PARAM, json.dumps({"destinationLatitude": "north"}))
    run.wait_cycles(5)  # long enough for a cycle to read it, and for a restart to read it again
    run.params.put(ROUTE_PARAM, json.dumps(ROUTE))
    return time.monotonic()


FAULTS = [
    fault("stderr closed", stderr="closed", check=_lines_dropped),
    fault("stderr reader gone", stderr="gone", check=_lines_dropped),
    fault("stderr a full pipe, SIGTERM", stderr="full", check=_lines_dropped),
    fault("stderr a full pipe, SIGINT", stderr="full", check=_lines_dropped, stop=signal.SIGINT),
    fault("symlink planted at the stats file's temporary name", prepare=_plant_symlink,
          check=_symlink_not_followed),
    fault("stats file a device node or FIFO", prepare=_stats_file_a_node, check=_node_left_alone, figures=False),
    fault("child killed under --supervise", supervise=True, inject=_kill_child, check=_restarted),
    fault("child stopped (SIGSTOP) under --supervise", supervise=True, inject=_stop_child, check=_restarted),
    fault("wrongly typed route setting under --supervise", supervise=True, inject=_bad_route_then_good),
    fault("stderr a full pipe and the child killed under --supervise", stderr="full", supervise=True,
          inject=_kill_child, check=_restarted),
]


class ServiceGone(AssertionError):
    pass


def rss_kib(pid):
    return status_kib(pid, "VmRSS")


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid), encoding="ascii") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


class ServiceRun:
    """The service as a process in its own directories, fed and watched through the host's API.

    launcher and pythonpath name the tree under test (this checkout by default); the inputs
    are sent and the outputs read with this checkout's stand-in host.
    """

    def __init__(self, fault, launcher=None, pythonpath=None, supervise_supported=True, timeout=FOLLOW_TIMEOUT_S):
        from corvane.common.params import Params

        self.fault = fault
        self.launcher = launcher or os.path.join(SOURCE_DIR, "tools", "tarrowind_service.py")
        self.pythonpath = pythonpath or os.environ.get("PYTHONPATH", "")
        self.supervised = fault.supervise and supervise_supported
        self.timeout = timeout
        # Short path: ipc endpoint names must fit a unix socket address.
        self.dir = tempfile.mkdtemp(prefix="tw-fault-", dir="/tmp")
        self.msg_dir = os.path.join(self.dir, "m")
        self.params = Params(os.path.join(self.dir, "params"))
        self.stats_path = os.path.join(self.dir, "stats.json")
        self.err_path = os.path.join(self.dir, "service.err")
        self.proc = None
        self.pm = self.sm = None
        self.pipe_r = None
        self.step = 0
        self.child_pid = None

    # -- process ----------------------------------------------------------------------------

    def start(self):
        from corvane.plexan import messaging

        self.params.put_bool("NavigationEnabled", True)
        self.params.put_bool("OnScreenNavigation", True)
        self.params.put(ROUTE_PARAM, json.dumps(ROUTE))
        if self.fault.prepare:
            self.fault.prepare(self)
        self.pm = messaging.PubMaster([GPS_SERVICE, "cvNavState"], self.msg_dir)
        self.sm = messaging.SubMaster(["cvNavRenderState"], self.msg_dir)
        env = dict(os.environ, CORVANE_PARAMS_DIR=self.params.path, CORVANE_MSG_DIR=self.msg_dir,
                   PYTHONPATH=self.pythonpath, WAYFOLD_NAV_RENDER_DORMANT_S="0.6")
        argv = [sys.executable, self.launcher, "--stats-file", self.stats_path]
        if self.supervised:
            argv += SUPERVISE_ARGS
            with open(self.launcher, encoding="utf-8") as f:
                if STALL_ARGS[0] in f.read():  # an older launcher, run for its figures, has none
                    argv += STALL_ARGS
        mode = self.fault.stderr
        err = None
        if mode == "closed":
            argv = ["sh", "-c", 'exec "$@" 2>&-', "sh"] + argv
            stderr = subprocess.DEVNULL
        elif mode in ("gone", "full"):
            self.pipe_r, pipe_w = os.pipe()
            if mode == "full":
                os.set_blocking(pipe_w, False)
                try:
                    while True:
                        os.write(pipe_w, b"x" * 65536)
                except BlockingIOError:
                    pass
                os.set_blocking(pipe_w, True)
            stderr = pipe_w
        else:
            err = stderr = open(self.err_path, "wb")
        self.started = time.monotonic()
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
        if err is not None:
            err.close()
        elif mode in ("gone", "full"):
            os.close(stderr)
            if mode == "gone":
                os.close(self.pipe_r)
                self.pipe_r = None

    def service_pid(self):
        """The process running the module: the child when supervised."""
        if not self.supervised:
            return self.proc.pid
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            kids = children(self.proc.pid)
            if kids:
                self.child_pid = kids[0]
                return kids[0]
            self.check_alive()
            time.sleep(0.02)
        raise ServiceGone("the supervisor started no child")

    def wait_for_new_child(self):
        old = self.child_pid
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            if self.service_pid() != old:
                return
            time.sleep(0.02)
        raise ServiceGone("the supervisor did not start the service again")

    def check_alive(self):
        if self.proc.poll() is not None:
            raise ServiceGone("the service ended (status %s):\n%s" % (self.proc.returncode, self.stderr_text()))

    def stop(self):
        """Sends the row's stop signal; returns the time the process took to end, or None."""
        sent = time.monotonic()
        if self.proc.poll() is None:
            self.proc.send_signal(self.fault.stop)
        try:
            self.proc.wait(timeout=self.timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None
        return time.monotonic() - sent

    def stats(self):
        if not self.fault.figures:
            return {}
        try:
            with open(self.stats_path, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def stderr_text(self):
        try:
            with open(self.err_path, "rb") as f:
                return f.read()[-4000:].decode("utf-8", "replace")
        except OSError:
            return "(stderr: %s)" % self.fault.stderr

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for sock in (self.pm, self.sm):
            if sock is not None:
                sock.close()
        if self.pipe_r is not None:
            os.close(self.pipe_r)
            self.pipe_r = None
        shutil.rmtree(self.dir, ignore_errors=True)

    # -- inputs and outputs -----------------------------------------------------------------

    def position(self):
        return round(ORIGIN_LAT + self.step * STEP_DEG, 7), ORIGIN_LON

    def publish_inputs(self):
        from corvane.plexan import messaging

        lat, lon = self.position()
        msg = messaging.new_message(GPS_SERVICE)
        g = msg.gpsLocation
        g.hasFix, g.flags = True, 1
        g.latitude, g.longitude, g.bearingDeg, g.speed, g.horizontalAccuracy = lat, lon, 45.0, 8.0, 3.0
        self.pm.send(GPS_SERVICE, msg)
        self.pm.send("cvNavState", messaging.new_message(
            "cvNavState", nextManeuverValid=True, nextManeuverDistance=80.0, nextManeuverType="turn",
            nextManeuverDirection=2))

    def pump(self, seconds):
        """Feeds the current inputs for `seconds`; returns the render states received."""
        received = []
        until = time.monotonic() + seconds
        while True:
            self.check_alive()
            self.publish_inputs()
            self.sm.update(int(INPUT_PERIOD_S * 1000))
            if self.sm.updated["cvNavRenderState"]:
                received.append(self.sm["cvNavRenderState"])
            if time.monotonic() >= until:
                return received

    def wait_cycles(self, n):
        self.pump(n * 0.2)

    def follow(self):
        """Moves the position one step; returns the seconds until a render state shows it."""
        self.step += 1
        want = self.position()
        sent = time.monotonic()
        while time.monotonic() - sent < self.timeout:
            for rs in self.pump(INPUT_PERIOD_S):
                if rs.active and (round(rs.currentLatitude, 7), round(rs.currentLongitude, 7)) == want:
                    return time.monotonic() - sent
        raise AssertionError("no render state showed %r within %.0f s:\n%s" % (want, self.timeout, self.stderr_text()))

    def publish_rate(self):
        """Render states per second while the position changes at every input."""
        count = 0
        started = time.monotonic()
        until = started + RATE_WINDOW_S
        while time.monotonic() < until:
            self.step += 1
            count += len(self.pump(INPUT_PERIOD_S))
        return count / (time.monotonic() - started)


Outcome = collections.namedtuple("Outcome", "fault first_follow_s recover_s rate_per_s rss_kib stop_s status stats error")


def run_fault(fault, **run_options):
    """Runs one fault to its end; returns its figures and the first check that failed, if any.

    first_follow_s: seconds from the start until the output showed the input; recover_s: from
    the end of the injected fault until the output showed a new input (for a fault present
    from the start, the same as first_follow_s); rate_per_s: render states per second
    afterwards; rss_kib: the service's memory then; stop_s: seconds from the stop signal to
    the end of the process.
    """
    run = ServiceRun(fault, **run_options)
    first = recover = rate = rss = stop_s = None
    error = None
    stats = {}
    try:
        run.start()
        run.follow()
        first = time.monotonic() - run.started
        if fault.inject:
            over = fault.inject(run)
            run.follow()
            recover = time.monotonic() - over
        else:
            recover = first
        rate = run.publish_rate()
        rss = rss_kib(run.service_pid())
        run.check_alive()
    except AssertionError as exc:
        error = str(exc)
    finally:
        try:
            stop_s = run.stop()
            stats = run.stats()
            if error is None:
                if stop_s is None:
                    error = "the service did not stop on %s" % fault.stop.name
                elif run.proc.returncode != 0:
                    error = "exit status %d after %s:\n%s" % (run.proc.returncode, fault.stop.name, run.stderr_text())
                elif fault.figures and stats.get("stopped_by") != fault.stop.name:
                    error = "stats file says stopped by %r: %r" % (stats.get("stopped_by"), stats)
                elif fault.check:
                    try:
                        fault.check(run, stats)
                    except AssertionError as exc:
                        error = str(exc) or "check failed"
        finally:
            run.close()
    return Outcome(fault, first, recover, rate, rss, stop_s, run.proc.returncode if run.proc else None, stats, error)


def describe(outcome):
    def s(value, fmt):
        return "-" if value is None else fmt % value

    o = outcome
    return ("%-58s follows after %s, then %s render states/s, RSS %s KiB, stops in %s; %s"
            % (o.fault.name, s(o.recover_s, "%.2f s"), s(o.rate_per_s, "%.1f"), s(o.rss_kib, "%d"),
               s(o.stop_s, "%.2f s"), "held" if o.error is None else "NOT HELD: " + o.error.splitlines()[0]))
