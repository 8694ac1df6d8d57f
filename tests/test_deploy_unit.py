"""The systemd unit example: valid to systemd, hardened, and in step with the launcher."""

import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("TARROWIND_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
UNIT = os.path.join(SOURCE_DIR, "deploy", "systemd", "tarrowind.service")
LAUNCHER = os.path.join(SOURCE_DIR, "tools", "tarrowind_service.py")
# Where the example expects things on a device.
INSTALLED_PYTHON, INSTALLED_TREE = "/usr/bin/python3.12", "/opt/tarrowind"
# systemd's exposure score times ten; 2.0 and below is what it calls safe.
MAX_EXPOSURE = 20


def exec_start(text):
    lines = [line for line in text.splitlines() if line.startswith("ExecStart=")]
    assert len(lines) == 1, lines
    return shlex.split(lines[0][len("ExecStart="):])


@unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
class SystemdUnitTest(unittest.TestCase):
    def setUp(self):
        with open(UNIT, encoding="utf-8") as f:
            self.text = f.read()
        # The unit as installed from this checkout: its paths must exist for verify.
        self.dir = tempfile.mkdtemp(prefix="tw-unit-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.local = os.path.join(self.dir, os.path.basename(UNIT))
        with open(self.local, "w", encoding="utf-8") as f:
            f.write(self.text.replace(INSTALLED_PYTHON, sys.executable).replace(INSTALLED_TREE, SOURCE_DIR))

    def analyze(self, *args):
        return subprocess.run(["systemd-analyze", *args, self.local], capture_output=True, text=True, timeout=120)

    def test_verify_finds_nothing_to_complain_about(self):
        done = self.analyze("verify", "--man=no")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr.strip(), "")

    def test_exposure_is_low(self):
        done = self.analyze("security", "--offline=yes", "--threshold=%d" % MAX_EXPOSURE)
        self.assertEqual(done.returncode, 0, done.stdout[-3000:] + done.stderr)

    def test_it_runs_the_launcher_supervised_with_options_it_knows(self):
        argv = exec_start(self.text)
        self.assertEqual(argv[:2], [INSTALLED_PYTHON, INSTALLED_TREE + "/tools/tarrowind_service.py"])
        self.assertIn("--supervise", argv)
        usage = subprocess.run([sys.executable, LAUNCHER, "--help"], capture_output=True, text=True, timeout=60).stdout
        for option in (a for a in argv[2:] if a.startswith("--")):
            self.assertIn(option, usage)


if __name__ == "__main__":
    unittest.main()
