"""`tools/corvane` as a user meets it: help, messages and exit statuses, and the drive's care for
the user's settings."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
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
            (["param", "get", "NoSuchKey"], 1, err, "no setting NoSuchKey in " + self.params_dir),
            (["param", "get"], 2, err, "param get needs a key"),
            (["param", "put", "NavigationEnabled"], 2, err, "usage: corvane param"),
            (["param", "put", "NavigationEnabled"], 2, err, "param put needs a value"),
            (["param", "put", "../escape", "1"], 1, err, "corvane:"),
            (["param", "bogus"], 2, err, "usage: corvane param"),
            (["pub", "cvNavState", "--rate", "0"], 2, err, "usage: corvane pub"),
            (["pub", "noSuchService"], 1, err, "unknown service 'noSuchService'"),
            (["pub", "cvNavState", "nextManeuverDistance=far"], 1, err, "nextManeuverDistance (float64): could not convert"),
            (["pub", "cvNavState", "nextManeuverType=" + "x" * 100], 1, err, "nextManeuverType:"),
            (["watch"], 2, err, "usage: corvane watch"),
            # Settings the service would not read as meant are refused, with the nearest key.
            (["param", "put", "NavigationEnable", "1"], 2, err, "did you mean NavigationEnabled?"),
            (["param", "put", "navigationenabled", "1"], 2, err, "did you mean NavigationEnabled?"),
            (["param", "put", "Bogus", "1"], 2, err, "known keys: NavigationDebugFlags, NavigationEnabled,"),
            (["param", "put", "NavigationEnabled", "2"], 2, err, "expected 1 or 0"),
            (["param", "put", "UseExternalGps", "maybe"], 2, err, "got 'maybe'; nothing stored"),
            (["param", "put", "NavigationRoute", '{"destinationLatitude": 48.1}'], 2, err, "has no routePolylineSimplified"),
            (["param", "put", "NavigationDebugFlags", "[]"], 2, err, "expected a JSON object"),
            # Options anywhere; success said.
            (["pub", "cvNavState", "--rate", "50", "nextManeuverValid=true", "--settle", "0"], 0, err,
             "published 1 message(s) of cvNavState"),
            # Durations: a negative one is refused, not taken as "for ever".
            (["drive", "--duration", "-5"], 2, err, "must be a number of seconds, 0 or more"),
            (["view", "--duration", "-1"], 2, err, "must be a number of seconds, 0 or more"),
            # The listings of help.
            (["help", "param"], 0, out, "UseExternalGps       switch:"),
            (["help", "pub"], 0, out, "nextManeuverStreet (text)"),
            (["help", "watch"], 0, out, "cvNavRenderState     NavRenderState"),
        ]
        for args, status, stream, text in cases:
            with self.subTest(args=args):
                done = self.corvane(*args)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                self.assertIn(text, getattr(done, stream))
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


class DriveTest(ToolTest):
    def setUp(self):
        super().setUp()
        self.user = Params(self.params_dir)
        self.user.put("NavigationRoute", '{"mine": true}')
        self.own = os.path.join(self.dir, "state", "corvane", "drive-params")

    def drive(self, *args):
        return self.corvane("drive", "--duration", "0.3", "--quiet", *args)

    def test_by_default_it_uses_a_store_of_its_own(self):
        done = self.drive()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("settings store of its own, %s; start the service with --params-dir %s" % (self.own, self.own), done.stdout)
        self.assertIn("routePolylineSimplified", json.loads(Params(self.own).get("NavigationRoute")))
        self.assertEqual(self.user.get("NavigationRoute"), b'{"mine": true}')

    def test_params_dir_chooses_the_store(self):
        chosen = os.path.join(self.dir, "chosen")
        done = self.drive("--params-dir", chosen)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("settings store %s (from --params-dir)" % chosen, done.stdout)
        self.assertEqual(Params(chosen).get_bool("OnScreenNavigation"), True)
        self.assertFalse(os.path.exists(self.own))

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
                    done = self.drive("--params-dir", self.params_dir)
                finally:
                    publisher.close()
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn("drive: cannot start, nothing written: service %r already has a publisher" % service, done.stderr)
                self.assertEqual(self.user.all_keys(), ["NavigationRoute"])
                self.assertEqual(self.user.get("NavigationRoute"), b'{"mine": true}')


if __name__ == "__main__":
    unittest.main()
