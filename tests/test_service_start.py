"""Starting the service where it cannot run: one line that says why, status 1, and a supervisor
that does not start it again, since a restart would meet the same. And a running service that
shows nothing says why, once per change."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from corvane.common.params import Params
from corvane.plexan import messaging

SOURCE_DIR = os.environ.get("TARROWIND_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.environ.get("TARROWIND_BUILD_DIR") or os.path.join(SOURCE_DIR, "build")
LAUNCHER = os.path.join(SOURCE_DIR, "tools", "tarrowind_service.py")
TIMEOUT_S = 30.0


class ServiceTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tw-start-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.msg_dir = os.path.join(self.dir, "m")
        # Only the stand-in on the path: the launcher finds the module in the build tree it is given.
        self.env = dict(os.environ, PYTHONPATH=os.path.join(SOURCE_DIR, "standin"), CORVANE_MSG_DIR=self.msg_dir,
                        CORVANE_PARAMS_DIR=os.path.join(self.dir, "p"))



class StartFailureTest(ServiceTest):
    def fake_build(self, so_name):
        """A build tree whose module was built for another interpreter."""
        build = os.path.join(self.dir, "other-build")
        package = os.path.join(build, "python", "corvane_private", "wayfold")
        os.makedirs(package)
        open(os.path.join(package, "__init__.py"), "w").close()
        open(os.path.join(package, so_name), "w").close()
        with open(os.path.join(build, "CMakeCache.txt"), "w") as f:
            f.write("Python_EXECUTABLE:FILEPATH=/opt/python3.11/bin/python3.11\n")
        return build

    def launch(self, build_dir, *args):
        stats = os.path.join(self.dir, "stats.json")
        done = subprocess.run([sys.executable, LAUNCHER, "--build-dir", build_dir, "--stats-file", stats,
                               "--restart-delay", "0.1", *args], env=self.env, capture_output=True, text=True,
                              timeout=TIMEOUT_S)
        with open(stats) as f:
            return done, json.load(f)

    def test_start_failures_say_why_once_and_are_not_restarted(self):
        holder = messaging.PubMaster(["cvNavRenderState"], self.msg_dir)
        self.addCleanup(holder.close)
        here = "Python %d.%d.%d (%s)" % (sys.version_info[:3] + (sys.executable,))
        cases = [
            # what, build tree, reason in the line
            ("endpoint held", BUILD_DIR, "already has a publisher on %s: another render service runs"
             % os.path.join(self.msg_dir, "cvNavRenderState")),
            ("never built", os.path.join(self.dir, "no-build"), "is not built in %s; build it with: cmake -S"
             % os.path.join(self.dir, "no-build")),
            ("another interpreter's build", self.fake_build("tarrowind.cpython-311-x86_64-linux-gnu.so"),
             "is built for Python 3.11 (/opt/python3.11/bin/python3.11), but this is %s: " % here),
        ]
        for what, build_dir, reason in cases:
            with self.subTest(what):
                done, figures = self.launch(build_dir)
                self.assertEqual(done.returncode, 1, done.stderr)
                lines = done.stderr.splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith("tarrowind_service: cannot start: "), lines)
                self.assertIn(reason, done.stderr)
                self.assertEqual((figures["stopped_by"], figures["status"]), ("cannot start", 1))
            with self.subTest(what, supervised=True):
                done, figures = self.launch(build_dir, "--supervise")
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stderr.count("tarrowind_service: cannot start: "), 1, done.stderr)
                self.assertIn("service cannot start; not restarting it", done.stderr)
                self.assertEqual((figures["runs"], figures["stopped_by"], figures["status"]), (1, "cannot start", 1))



class InactiveReasonsTest(ServiceTest):
    def test_each_reason_is_logged_once_as_the_inputs_arrive(self):
        params = Params(self.env["CORVANE_PARAMS_DIR"])
        err_path = os.path.join(self.dir, "err")
        with open(err_path, "wb") as err:
            proc = subprocess.Popen([sys.executable, LAUNCHER, "--build-dir", BUILD_DIR], env=self.env,
                                    stdin=subprocess.DEVNULL, stderr=err)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        gps = messaging.PubMaster(["gpsLocation"], self.msg_dir)
        self.addCleanup(gps.close)

        def fix():
            msg = messaging.new_message("gpsLocation")
            msg.gpsLocation.hasFix = True
            msg.gpsLocation.latitude, msg.gpsLocation.longitude = 48.1375, 11.5754
            gps.send("gpsLocation", msg)

        def said():
            with open(err_path, "rb") as f:
                lines = [json.loads(line) for line in f.read().splitlines() if line.startswith(b"{")]
            return [line["inactive"] for line in lines if "inactive" in line]

        route = json.dumps({"routePolylineSimplified": [[48.1372, 11.5754], [48.1382, 11.5754]]})
        steps = [
            # what changes, the reason then logged ("" once it renders)
            (lambda: None, "NavigationEnabled is off (corvane param put NavigationEnabled 1)"),
            (lambda: params.put("NavigationEnabled", "1"), "OnScreenNavigation is off"),
            (lambda: params.put("OnScreenNavigation", "1"), "no GPS fix yet on gpsLocation"),
            (fix, "no route: NavigationRoute is not set"),
            (lambda: params.put("NavigationRoute", '{"destinationLatitude": 48.1}'),
             "no route: NavigationRoute has no routePolylineSimplified"),
            (lambda: params.put("NavigationRoute", route), ""),
            (lambda: params.put("NavigationDebugFlags", '{"allow_render": "off"}'),
             "debug flag allow_render is off in NavigationDebugFlags"),
        ]
        for number, (change, reason) in enumerate(steps):
            change()
            deadline = time.monotonic() + TIMEOUT_S
            while len(said()) <= number and time.monotonic() < deadline:
                time.sleep(0.05)
                if change is fix:
                    fix()
            with self.subTest(reason=reason):
                self.assertEqual(len(said()), number + 1, said())
                self.assertTrue(said()[number].startswith(reason), said())
        time.sleep(1.5)  # a period more: nothing is said again while nothing changes
        self.assertEqual(len(said()), len(steps))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=TIMEOUT_S), 0)


if __name__ == "__main__":
    unittest.main()
