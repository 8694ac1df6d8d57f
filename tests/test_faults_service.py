"""The render service as a process under the faults of service_faults.FAULTS, and its supervisor.

Each fault must be held: the service stays alive, keeps publishing and follows its inputs
after the fault, stops on its signal with status 0 and leaves a valid stats file (a stats
file named after a device node or FIFO is left as it is, and said so in one line: it was
replaced by a regular file).
"""

import ctypes
import fcntl
import itertools
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from corvane.plexan import messaging
from harness import service_faults
from harness.service_faults import FAULTS, children, run_fault

# Generous: the checks poll and return as soon as they can; these only catch a hang.
STOP_LIMIT_S = 5.0


class FaultTableTest(unittest.TestCase):
    def test_each_fault_is_held(self):
        for row in FAULTS:
            with self.subTest(row.name):
                outcome = run_fault(row)
                print(service_faults.describe(outcome), file=sys.stderr)
                self.assertIsNone(outcome.error)
                self.assertLess(outcome.stop_s, STOP_LIMIT_S)
                self.assertGreater(outcome.rate_per_s, 0.0)


def supervisor_events(text):
    """The supervisor's JSON log lines, in order: the whole ones, since the text is read from a
    file still being written."""
    events = []
    for line in text.split("\n")[:-1]:
        if line.startswith("{"):
            record = json.loads(line)
            # Not the child's lines on what it shows, which carry "inactive".
            if record.get("msg", "").startswith("tarrowind_service:") and "inactive" not in record:
                events.append(record)
    return events


def alive(pid):
    """Whether the process runs (a zombie does not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class SupervisorTest(unittest.TestCase):
    def run_supervised(self, *args, failing_build=False, prepare=None, **environment):
        self.dir = tempfile.mkdtemp(prefix="tw-sup-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.dir, True)
        err_path = os.path.join(self.dir, "err")
        err = open(err_path, "wb")
        self.addCleanup(err.close)
        self.tmp = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmp)
        self.msg_dir = os.path.join(self.dir, "m")
        env = dict(os.environ, CORVANE_PARAMS_DIR=os.path.join(self.dir, "p"), CORVANE_MSG_DIR=self.msg_dir,
                   TMPDIR=self.tmp)
        env.update({key: value.format(dir=self.dir) for key, value in environment.items()})
        if prepare:
            prepare(self.dir)
        argv = [sys.executable, os.path.join(service_faults.SOURCE_DIR, "tools", "tarrowind_service.py"),
                "--stats-file", os.path.join(self.dir, "stats.json")] + list(args)
        if failing_build:
            build = os.path.join(self.dir, "failing")
            package = os.path.join(build, "python", "corvane_private", "wayfold")
            os.makedirs(package)
            open(os.path.join(package, "__init__.py"), "w").close()
            with open(os.path.join(package, "tarrowind.py"), "w") as f:
                f.write("raise ImportError('planted load failure')\n")
            argv += ["--build-dir", build]
            env["PYTHONPATH"] = os.path.join(service_faults.SOURCE_DIR, "standin")
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))

        def read():
            with open(err_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        return proc, read

    def wait_for(self, predicate, what, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(0.02)
        self.fail("no %s within %.0f s" % (what, timeout))

    def test_failures_are_logged_with_traceback_and_restarts_back_off(self):
        # A build tree whose module fails as it loads: every run fails at once with an ImportError.
        started = time.monotonic()
        proc, stderr = self.run_supervised("--supervise", "--restart-delay", "0.1", "--restart-delay-max", "0.4",
                                           failing_build=True)
        failed = lambda: [e for e in supervisor_events(stderr()) if "service failed" in e["msg"]]
        events = self.wait_for(lambda: len(failed()) >= 5 and failed(), "five failures")
        self.assertEqual([e["restart_in_s"] for e in events[:5]], [0.1, 0.2, 0.4, 0.4, 0.4])
        for e in events:
            self.assertEqual(e["exit"], "status 1")
            self.assertIn("Traceback (most recent call last)", e["traceback"])
            self.assertIn("ImportError: planted load failure", e["traceback"])
            # Its own pid where all its lines have it, the child's beside it.
            self.assertEqual(e["pid"], proc.pid)
            self.assertNotEqual(e["child_pid"], proc.pid)
        self.assertEqual(len({e["child_pid"] for e in events}), len(events))
        # A stop in the middle of a pause ends the supervisor at once.
        sent = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=STOP_LIMIT_S), 0, stderr())
        self.assertLess(time.monotonic() - sent, STOP_LIMIT_S)
        with open(os.path.join(self.dir, "stats.json")) as f:
            stats = json.load(f)
        self.assertEqual(stats["stopped_by"], "SIGTERM")
        self.assertGreaterEqual(stats["failures"], 5)
        # Its wall time is its own, from its start to its stop; the runs' is beside it.
        self.assertGreater(stats["wall_s"], 0.1 + 0.2 + 0.4 + 0.4)
        self.assertLessEqual(stats["wall_s"], time.monotonic() - started)
        self.assertLess(stats["run_wall_s"], stats["wall_s"])

    def test_a_lost_endpoint_is_a_failure_it_restarts(self):
        proc, stderr = self.run_supervised("--supervise", "--restart-delay", "1", WAYFOLD_NAV_RENDER_DORMANT_S="0.2")
        sm = messaging.SubMaster(["cvNavRenderState"], self.msg_dir)
        self.addCleanup(sm.close)

        def publishing():
            sm.update(100)
            return sm.updated["cvNavRenderState"]

        self.wait_for(publishing, "a render state")
        child = children(proc.pid)[0]
        # Another process takes the endpoint: its lock file replaced by one it holds.
        lock = os.path.join(self.msg_dir, "cvNavRenderState.lock")
        os.unlink(lock)
        fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            failed = lambda: [e for e in supervisor_events(stderr()) if "service failed" in e["msg"]]
            event = self.wait_for(failed, "the failure line")[0]
        finally:
            os.close(fd)  # briefly: gone before the restart
        self.assertEqual((event["exit"], event["child_pid"], event["traceback"]), ("status 1", child, None))
        self.assertIn("another publisher took the endpoint %s" % os.path.join(self.msg_dir, "cvNavRenderState"),
                      event["failure"])
        self.assertIn("its lock file was replaced and another process holds the lock", event["failure"])
        self.assertEqual(stderr().count("tarrowind_service: failed: "), 1, stderr())
        self.assertNotIn("cannot start", stderr())
        # Restarted, it publishes again.
        self.wait_for(lambda: [c for c in children(proc.pid) if c != child], "a new child")
        while publishing():
            pass
        self.wait_for(publishing, "a render state from the new child")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=STOP_LIMIT_S), 0, stderr())

    def test_start_failures_no_restart_mends_are_one_line_and_the_end(self):
        long_dir = "/tmp/" + "d" * 100
        cases = [
            # what, environment, the parts of the reason said (the host's own words between them)
            ("message folder not a folder", {"CORVANE_MSG_DIR": "/dev/null/m"},
             ("the message folder /dev/null/m cannot be used: ", "; set CORVANE_MSG_DIR (or --msg-dir) to a folder of yours")),
            ("endpoint path too long", {"CORVANE_MSG_DIR": long_dir},
             ("the message folder %s cannot be used: " % long_dir, "longer than 107 bytes", "CORVANE_MSG_DIR")),
            ("settings folder cannot be made", {"CORVANE_PARAMS_DIR": "/dev/null/p"},
             ("the settings store /dev/null/p cannot be used: ",
              "; set CORVANE_PARAMS_DIR (or --params-dir) to a folder of yours")),
        ]
        cases = [(what, environment, reason, None) for what, environment, reason in cases]

        def theirs(folder):
            os.mkdir(os.path.join(folder, "theirs"), 0o700)
            os.chown(os.path.join(folder, "theirs"), 65534, 65534)

        if os.geteuid() == 0:
            cases.append(("another user's message folder", {"CORVANE_MSG_DIR": "{dir}/theirs"},
                          ("the message folder {dir}/theirs cannot be used: ",), theirs))
        for what, environment, reason, prepare in cases:
            for supervise in ((), ("--supervise",)):
                with self.subTest(what, supervised=bool(supervise)):
                    self.doCleanups()
                    proc, stderr = self.run_supervised(*supervise, prepare=prepare, **environment)
                    self.assertEqual(proc.wait(timeout=30), 1, stderr())
                    said = [line for line in stderr().splitlines() if not line.startswith("{")]
                    self.assertEqual(len(said), 1, stderr())
                    self.assertTrue(said[0].startswith("tarrowind_service: cannot start: "), said)
                    for part in reason:
                        self.assertIn(part.format(dir=self.dir), said[0])
                    with open(os.path.join(self.dir, "stats.json")) as f:
                        stats = json.load(f)
                    self.assertEqual((stats["stopped_by"], stats["status"], stats.get("runs", 1)), ("cannot start", 1, 1))
                    if not supervise:
                        self.assertEqual((stats["stopped_in"], stats["cycles"]), ("start", 0))
                        self.assertNotIn("cpu_percent", stats)

    def test_a_healthy_run_resets_the_back_off(self):
        proc, stderr = self.run_supervised("--supervise", "--restart-delay", "0.2", "--restart-delay-max", "5",
                                           "--healthy-after", "3")
        child = self.wait_for(lambda: children(proc.pid), "a child")[0]
        delays, exits = [], []
        # Any way of dying counts, a real-time signal (which has no name) among them.
        for run_s, how in ((0.0, signal.SIGKILL), (0.0, signal.SIGRTMIN + 1), (3.5, signal.SIGUSR1)):
            time.sleep(run_s)
            os.kill(child, how)
            event = self.wait_for(
                lambda: len(supervisor_events(stderr())) > len(delays) + 1 and supervisor_events(stderr())[-1],
                "a failure line")
            delays.append(event["restart_in_s"])
            exits.append(event["exit"])
            child = self.wait_for(lambda: [c for c in children(proc.pid) if c != child], "a new child")[0]
        self.assertEqual(delays, [0.2, 0.4, 0.2])
        self.assertEqual(exits, ["signal SIGKILL", "signal %d" % (signal.SIGRTMIN + 1), "signal SIGUSR1"])
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=STOP_LIMIT_S), 0, stderr())
        self.assertFalse(alive(child), "the child was left behind")

    def test_the_child_does_not_outlive_the_supervisor(self):
        for how in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=how.name):
                proc, stderr = self.run_supervised("--supervise")
                child = self.wait_for(lambda: children(proc.pid), "a child")[0]
                # Wait until the child has its handlers, then end the supervisor.
                self.wait_for(lambda: "render daemon started" in stderr(), "the start line")
                proc.send_signal(how)
                proc.wait(timeout=STOP_LIMIT_S)
                self.wait_for(lambda: not alive(child), "the child's end", timeout=STOP_LIMIT_S)
                self.assertEqual(os.listdir(self.tmp), [], "left behind in TMPDIR")
                if how == signal.SIGTERM:
                    self.assertEqual(proc.returncode, 0, stderr())
                    self.assertIn('"stopped_by":"SIGTERM"', stderr().replace(" ", ""))

    def test_bad_options_are_refused_before_anything_starts(self):
        for args in (["--restart-delay", "0"], ["--restart-delay", "nan"], ["--healthy-after", "-1"],
                     ["--restart-delay", "5", "--restart-delay-max", "1"], ["--stats-file", "/nonexistent/dir/s.json"],
                     ["--stats-file", "/tmp"],
                     # A stall shorter than two beats would kill healthy children; times past the
                     # clock's reach would crash it.
                     ["--stall-after", "0.5"], ["--stall-after", "1e19"], ["--restart-delay", "1e19"],
                     ["--restart-delay-max", "1e19"], ["--healthy-after", "inf"]):
            with self.subTest(args=args):
                proc, stderr = self.run_supervised("--supervise", *args)
                self.assertEqual(proc.wait(timeout=STOP_LIMIT_S), 2)
                self.assertIn("error:", stderr().strip().splitlines()[-1])
                self.assertTrue(stderr().startswith("usage:"), stderr())  # nothing else ran


class StopTest(unittest.TestCase):
    def test_a_stop_signal_ends_the_process_even_when_the_loop_swallows_it(self):
        # A main loop that catches everything, the stop included: the process still ends. The
        # signal may also be taken by another thread while the main thread sleeps.
        root = tempfile.mkdtemp(prefix="tw-stop-")
        self.addCleanup(shutil.rmtree, root, True)
        package = os.path.join(root, "corvane_private", "wayfold")
        os.makedirs(package)
        for init in (os.path.join(root, "corvane_private"), package):
            open(os.path.join(init, "__init__.py"), "w").close()
        with open(os.path.join(package, "tarrowind.py"), "w") as f:
            f.write("import sys, threading, time\n"
                    "def worker():\n"
                    "    print('worker', threading.get_native_id(), file=sys.stderr, flush=True)\n"
                    "    while True:\n"
                    "        time.sleep(10)\n"
                    "def main():\n"
                    "    threading.Thread(target=worker, daemon=True).start()\n"
                    "    while True:\n"
                    "        try:\n"
                    "            print('looping', file=sys.stderr, flush=True)\n"
                    "            time.sleep(10)\n"
                    "        except BaseException:\n"
                    "            pass\n")
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([root, os.path.join(service_faults.SOURCE_DIR, "standin")]))
        tgkill = ctypes.CDLL(None, use_errno=True).tgkill
        for sig, target in itertools.product((signal.SIGTERM, signal.SIGINT), ("process", "another thread")):
            with self.subTest(signal=sig.name, to=target):
                proc = subprocess.Popen([sys.executable, os.path.join(service_faults.SOURCE_DIR, "tools", "tarrowind_service.py")],
                                        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                self.addCleanup(lambda p=proc: p.poll() is None and (p.kill(), p.wait()))
                lines = {proc.stderr.readline(), proc.stderr.readline()}
                worker = next(line for line in lines if line.startswith(b"worker "))
                self.assertEqual(lines - {worker}, {b"looping\n"})
                time.sleep(0.2)  # both threads asleep
                sent = time.monotonic()
                if target == "process":
                    proc.send_signal(sig)
                else:
                    self.assertEqual(tgkill(proc.pid, int(worker.split()[1]), int(sig)), 0)
                self.assertEqual(proc.wait(timeout=STOP_LIMIT_S), 0)
                self.assertLess(time.monotonic() - sent, STOP_LIMIT_S)
                self.assertIn(b"exiting now", proc.stderr.read())
                proc.stderr.close()


if __name__ == "__main__":
    unittest.main()
