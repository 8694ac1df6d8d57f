"""`tools/corvane` as a user meets it: help, messages and exit statuses, Ctrl-C, and the drive's
care for the user's settings."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from corvane.common.params import Params
from corvane.plexan import messaging

SOURCE_DIR = os.environ.get("TARROWIND_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.environ.get("TARROWIND_BUILD_DIR") or os.path.join(SOURCE_DIR, "build")
CORVANE = os.path.join(SOURCE_DIR, "tools", "corvane")
COMMANDS = ("service", "param", "pub", "watch", "view", "drive", "map", "traceback")


class ToolTest(unittest.TestCase):
    def setUp(self):
        # Short path: ipc endpoint names must fit a unix socket address.
        self.dir = tempfile.mkdtemp(prefix="tw-cli-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.params_dir = os.path.join(self.dir, "params")
        self.msg_dir = os.path.join(self.dir, "m")
        self.env = dict(os.environ, PYTHON=sys.executable, BUILD_DIR=BUILD_DIR, XDG_STATE_HOME=os.path.join(self.dir, "state"),
                        CORVANE_PARAMS_DIR=self.params_dir, CORVANE_MSG_DIR=self.msg_dir)

    def corvane(self, *args, stdin=None, timeout=60):
        return subprocess.run([CORVANE, *args], input=stdin, capture_output=True, text=True, env=self.env, timeout=timeout)


class MessagesTest(ToolTest):
    def test_messages_and_statuses(self):
        Params(self.params_dir).put("NavigationEnabled", "1")
        out, err = "stdout", "stderr"
        cases = [
            # arguments, status, stream, text in it
            (["--help"], 0, out, "usage: corvane COMMAND"),
            (["-h"], 0, out, "usage: corvane COMMAND"),
            (["help"], 0, out, "corvane traceback"),
            ([], 2, err, "usage: corvane COMMAND"),
            (["bogus"], 2, err, "unknown command: bogus"),
            (["serivce"], 2, err, "unknown command: serivce (did you mean service? commands:"),
            (["help", "bogus"], 2, err, "unknown command: bogus"),
            (["help", "view"], 0, out, "usage: corvane view"),
            (["param", "get", "NavigationEnabled"], 0, out, "1\n"),
            (["param", "get", "NoSuchKey"], 1, err, "corvane param get: no setting NoSuchKey in %s; corvane help param "
             "lists the settings the service reads" % self.params_dir),
            (["param", "get", "OnScreenNavigation"], 1, err, "in %s; set it with: corvane param put OnScreenNavigation "
             "VALUE" % self.params_dir),
            (["param", "get", "NavigationEnabld"], 1, err, "in %s; did you mean NavigationEnabled?" % self.params_dir),
            (["param", "--params-dir", self.dir, "path"], 0, out, self.dir + "\n"),
            (["param", "get"], 2, err, "param get needs a key"),
            (["param", "put", "NavigationEnabled"], 2, err, "usage: corvane param"),
            (["param", "put", "NavigationEnabled"], 2, err, "param put needs a value"),
            (["param", "put", "../escape", "1"], 1, err, "corvane param put: invalid settings key '../escape'"),
            (["param", "bogus"], 2, err, "usage: corvane param"),
            (["pub", "cvNavState", "--rate", "0"], 2, err, "usage: corvane pub"),
            (["pub", "noSuchService"], 1, err, "corvane pub: unknown service 'noSuchService'"),
            (["pub", "gpsLocaton"], 1, err, "unknown service 'gpsLocaton' (did you mean gpsLocation? known:"),
            (["pub", "cvNavState", "nextManeuverDistanc=1"], 1, err, "(did you mean nextManeuverDistance? fields:"),
            (["pub", "cvNavState", "nextManeuverDistance=far"], 1, err, "nextManeuverDistance (float64): could not convert"),
            (["pub", "cvNavState", "nextManeuverType=" + "x" * 100], 1, err, "nextManeuverType:"),
            (["pub", "cvNavState", "nextManeuverDirection=99"], 1, err, "expected a code or its name: 0 none, 1 left,"),
            (["pub", "cvNavState", "nextManeuverDirection=sideways"], 1, err, "8 uturn; got 'sideways'"),
            # Pacing that would spin, sleep for ever or never end.
            (["pub", "cvNavState", "--rate", "nan"], 2, err, "--rate: must be above 0 and at most 1000, got 'nan'"),
            (["pub", "cvNavState", "--rate", "inf"], 2, err, "--rate: must be above 0"),
            (["pub", "cvNavState", "--count", "-1"], 2, err, "--count: must be a whole number, 0 or more, got '-1'"),
            (["pub", "cvNavState", "--settle", "1e300"], 2, err, "--settle: must be a number of seconds from 0 to 60"),
            (["watch"], 2, err, "usage: corvane watch"),
            (["watch", "cvNavRenderStat"], 1, err, "corvane watch: unknown service 'cvNavRenderStat' (did you mean "
             "cvNavRenderState?"),
            (["watch", "cvNavRenderState", "--timeout", "nan"], 2, err, "--timeout: must be a number of seconds"),
            (["watch", "cvNavRenderState", "--count", "-2"], 2, err, "--count: must be a whole number"),
            # Waiting in vain is said, and is not a success.
            (["watch", "cvNavRenderState", "--timeout", "0.3"], 1, err, "corvane watch: no message within 0.3 s: nothing "
             "publishes cvNavRenderState in %s; start its publisher with this CORVANE_MSG_DIR" % self.msg_dir),
            # Settings the service would not read as meant are refused, with the nearest key.
            (["param", "put", "NavigationEnable", "1"], 2, err, "did you mean NavigationEnabled?"),
            (["param", "put", "navigationenabled", "1"], 2, err, "did you mean NavigationEnabled?"),
            (["param", "put", "Bogus", "1"], 2, err, "known keys: NavigationDebugFlags, NavigationEnabled,"),
            (["param", "put", "NavigationEnabled", "2"], 2, err, "expected 1 or 0"),
            (["param", "put", "UseExternalGps", "maybe"], 2, err, "got 'maybe'; nothing stored"),
            (["param", "put", "NavigationRoute", '{"destinationLatitude": 48.1}'], 2, err, "has no routePolylineSimplified"),
            (["param", "put", "NavigationRoute", '{"routePolylineSimplified": []}'], 2, err,
             "corvane param put: NavigationRoute: the route's routePolylineSimplified holds no points"),
            (["param", "put", "NavigationRoute", '{"routePolylineSimplified": "north"}'], 2, err,
             "routePolylineSimplified: expected a list of points, got the string 'north' (not valid JSON"),
            (["param", "put", "NavigationDebugFlags", "[]"], 2, err, "expected a JSON object"),
            # Options anywhere; success said.
            (["pub", "cvNavState", "--rate", "50", "nextManeuverValid=true", "--settle", "0"], 0, err,
             "corvane pub: published 1 message(s) of cvNavState"),
            (["pub", "cvNavState", "nextManeuverDirection=Right", "--settle", "0"], 0, err, "published 1 message(s)"),
            # Durations: a negative one is refused, not taken as "for ever".
            (["drive", "--duration", "-5"], 2, err, "must be a number of seconds, 0 or more"),
            (["view", "--duration", "-1"], 2, err, "must be a number of seconds, 0 or more"),
            # The listings of help.
            (["help", "param"], 0, out, "UseExternalGps       switch:"),
            (["help", "pub"], 0, out, "nextManeuverStreet (text)"),
            (["help", "pub"], 0, out, "7 sharpRight, 8 uturn"),
            (["help", "watch"], 0, out, "cvNavRenderState     NavRenderState"),
        ]
        for args, status, stream, text in cases:
            with self.subTest(args=args):
                done = self.corvane(*args)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                self.assertIn(text, getattr(done, stream))
                self.assertNotIn("Traceback", done.stderr)
                if status and args and args[0] in ("param", "pub", "watch", "drive", "view"):
                    # One form for every error: the command's name first, or its usage.
                    self.assertRegex(done.stderr, r"^(usage: )?corvane %s[ :]" % args[0])
        # Nothing the refused commands said was written.
        self.assertEqual(Params(self.params_dir).all_keys(), ["NavigationEnabled"])
        self.assertEqual(Params(self.params_dir).get("NavigationEnabled"), b"1")

    def test_put_says_what_it_stored_and_force_stores_any_key(self):
        cases = [
            # arguments, key, stored value
            (["NavigationEnabled", "0"], "NavigationEnabled", b"0"),
            (["--force", "MyOwnKey", "x"], "MyOwnKey", b"x"),
            (["NavigationEnabled", "2", "--force"], "NavigationEnabled", b"2"),
        ]
        for args, key, value in cases:
            with self.subTest(args=args):
                done = self.corvane("param", "put", *args)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("stored %s in %s" % (key, self.params_dir), done.stderr)
                self.assertEqual(Params(self.params_dir).get(key), value)

    def test_every_command_explains_itself_under_its_own_name(self):
        listing = self.corvane("--help").stdout
        for command in COMMANDS:
            with self.subTest(command):
                self.assertIn("corvane %s " % command, listing)
                done = self.corvane(command, "--help")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertTrue(done.stdout.startswith("usage: corvane %s " % command), done.stdout[:200])
                self.assertNotIn(".py", done.stdout.splitlines()[0])
                # The description is whole: its last line ends a sentence.
                description = done.stdout.split("\n\n")[1].strip()
                self.assertRegex(description, r"[.)]$")

    def test_pub_until_stopped_says_so(self):
        proc = subprocess.Popen([CORVANE, "pub", "cvNavState", "nextManeuverValid=true", "--rate", "5", "--count", "0"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=self.env)
        self.addCleanup(proc.stderr.close)
        self.addCleanup(proc.kill)
        first = proc.stderr.readline()
        self.assertIn("sending cvNavState at 5 per second until stopped (Ctrl-C or SIGTERM)", first)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=30), 0)


class FrictionTest(ToolTest):
    def test_map_on_a_taken_port_hints_at_a_free_one(self):
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        done = self.corvane("map", "--port", str(taken.getsockname()[1]))
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("Address already in use; --port 0 picks a free one", done.stderr)

    def test_demo_options_without_their_value(self):
        for option in ("--duration", "--out", "--screenshots"):
            with self.subTest(option):
                done = subprocess.run(["bash", os.path.join(SOURCE_DIR, "tools", "demo.sh"), option], env=self.env,
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stderr.splitlines(), [done.stderr.splitlines()[0]])
                self.assertRegex(done.stderr, r"^demo: %s needs a (number of seconds|directory) \(try --help\)" % option)

    def test_view_leaves_nothing_where_it_runs(self):
        done = subprocess.run([CORVANE, "view", "--duration", "0.2", "--quiet"], cwd=self.dir, env=self.env,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.startswith("nav_view")), [])
        self.assertTrue(os.path.isfile(os.path.join(self.dir, "state", "corvane", "view", "nav_view.svg")), done.stdout)


class InterruptTest(ToolTest):
    def start(self, *args):
        # A group of its own, so that Ctrl-C reaches it as a terminal sends it: to the whole group.
        proc = subprocess.Popen([CORVANE, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=self.env, process_group=0)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        return proc

    def ctrl_c(self, proc):
        os.killpg(proc.pid, signal.SIGINT)

    def past_the_shell(self, proc):
        """Waits until the front door has handed over to the interpreter (the shell's own start,
        which takes a signal as it will, is not the tools')."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
                    if b"commands.py" in f.read():
                        return
            except FileNotFoundError:
                return
            time.sleep(0.0005)

    def test_ctrl_c_while_a_command_waits_is_status_130(self):
        for args in (["param", "put", "NavigationRoute", "-"], ["watch", "cvNavRenderState"],
                     ["pub", "cvNavState", "--count", "0", "--settle", "0"]):
            with self.subTest(args=args):
                proc = self.start(*args)
                time.sleep(1.0)  # well inside its wait
                self.ctrl_c(proc)
                out, err = proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, 130, err)
                self.assertNotIn(b"Traceback", err)
        self.assertEqual(Params(self.params_dir).all_keys(), [])

    def test_ctrl_c_at_any_moment_of_the_start_gives_no_traceback(self):
        # From the first interpreter's start through the module's load to the first cycles.
        cases = [(command, delay) for command in (["service"], ["watch", "cvNavState"])
                 for delay in (0.0, 0.005, 0.01, 0.02, 0.03, 0.05, 0.1, 0.2, 0.4)]
        for args, delay in cases:
            with self.subTest(args=args, delay=delay):
                proc = self.start(*args)
                self.past_the_shell(proc)
                time.sleep(delay)
                self.ctrl_c(proc)
                err = proc.communicate(timeout=30)[1].decode()
                self.assertIn(proc.returncode, (0, 130, -signal.SIGINT), err)
                self.assertNotIn("Traceback", err)
                self.assertNotIn("Fatal Python error", err)

    def test_pub_beside_a_running_publisher_says_so_in_one_line(self):
        holder = messaging.PubMaster(["cvNavState"], self.msg_dir)
        self.addCleanup(holder.close)
        done = self.corvane("pub", "cvNavState", "nextManeuverValid=true")
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(done.stderr.splitlines(), [
            "corvane pub: service 'cvNavState' already has a publisher on %s; stop that one first"
            % os.path.join(self.msg_dir, "cvNavState")])


class LinkedFrontDoorTest(ToolTest):
    def test_a_symbolic_link_to_the_command_runs_it(self):
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        linked = os.path.join(bin_dir, "corvane")
        os.symlink(os.path.relpath(CORVANE, bin_dir), linked)
        done = subprocess.run([linked, "param", "path"], capture_output=True, text=True, env=self.env, timeout=60)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, self.params_dir + "\n", ""))


class DriveTest(ToolTest):
    def setUp(self):
        super().setUp()
        self.user = Params(self.params_dir)
        self.user.put("NavigationRoute", '{"mine": true}')
        self.user.put("NavigationEnabled", "0")
        self.mine = {"NavigationRoute": b'{"mine": true}', "NavigationEnabled": b"0"}

    def stored(self, params):
        return {key: params.get(key) for key in params.all_keys()}

    def drive(self, *args, env=None):
        return subprocess.run([CORVANE, "drive", "--duration", "0.3", "--quiet", *args], capture_output=True,
                              text=True, env=env or self.env, timeout=60)

    def start_drive(self, env=None):
        proc = subprocess.Popen([CORVANE, "drive", "--quiet"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=env or self.env)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        self.assertIn("settings store", proc.stdout.readline())
        return proc

    def test_by_default_it_drives_the_services_store_and_puts_it_back(self):
        proc = self.start_drive()
        # While it runs the service sees the drive, in the store it reads by default.
        deadline = time.monotonic() + 30
        while self.user.get("OnScreenNavigation") is None and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.user.get_bool("NavigationEnabled"), True)
        self.assertIn("routePolylineSimplified", json.loads(self.user.get("NavigationRoute")))
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn("drive: put back the settings it found in %s" % self.params_dir, out)
        self.assertEqual(self.stored(self.user), self.mine)

    def test_service_and_drive_started_plainly_show_the_drive(self):
        service = subprocess.Popen([CORVANE, "service"], env=self.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: service.poll() is None and (service.kill(), service.wait()))
        self.start_drive()
        sm = messaging.SubMaster(["cvNavRenderState"], self.msg_dir)
        self.addCleanup(sm.close)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            sm.update(100)
            state = sm["cvNavRenderState"]
            if sm.updated["cvNavRenderState"] and state.active and len(state.routePolylineSimplified) > 2:
                break
        else:
            self.fail("the service did not render the drive")
        service.send_signal(signal.SIGTERM)
        self.assertEqual(service.wait(timeout=30), 0)

    def test_a_drive_killed_outright_is_put_right_by_the_next(self):
        proc = self.start_drive()
        proc.kill()
        proc.wait()
        self.assertNotEqual(self.stored(self.user), self.mine)
        done = self.drive()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("put back the settings that a drive killed outright left in %s" % self.params_dir, done.stdout)
        self.assertEqual(self.stored(self.user), self.mine)

    def test_two_drives_on_one_store_the_second_is_refused(self):
        self.start_drive()
        other = dict(self.env, CORVANE_MSG_DIR=os.path.join(self.dir, "m2"))
        done = self.drive(env=other)
        self.assertEqual(done.returncode, 1, done.stdout)
        self.assertIn("corvane drive: cannot write the settings store %s: another drive writes into the settings "
                      "store %s; stop it first" % (self.params_dir, self.params_dir), done.stderr)

    def test_params_dir_chooses_the_store_and_leaves_it_driven(self):
        chosen = os.path.join(self.dir, "chosen")
        done = self.drive("--params-dir", chosen)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("settings store %s (from --params-dir); the service reads it when started with --params-dir %s"
                      % (chosen, chosen), done.stdout)
        self.assertEqual(Params(chosen).get_bool("OnScreenNavigation"), True)
        self.assertEqual(self.stored(self.user), self.mine)

    def test_external_gps_says_a_running_service_does_not_switch(self):
        service = messaging.PubMaster(["cvNavRenderState"], self.msg_dir)
        self.addCleanup(service.close)
        done = self.drive("--external-gps")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("a render service is running; it chose its GPS service when it started", done.stderr)
        service.close()
        self.assertNotIn("render service is running", self.drive("--external-gps").stderr)

    def test_a_busy_endpoint_stops_it_before_it_writes_anything(self):
        for service in ("gpsLocation", "cvNavState"):
            with self.subTest(busy=service):
                publisher = messaging.PubMaster([service], self.msg_dir)
                try:
                    done = self.drive()
                finally:
                    publisher.close()
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn("corvane drive: cannot start, nothing written: service %r already has a publisher"
                              % service, done.stderr)
                self.assertEqual(self.stored(self.user), self.mine)


if __name__ == "__main__":
    unittest.main()
