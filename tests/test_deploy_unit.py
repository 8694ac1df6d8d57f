"""The systemd unit example as shipped: valid to systemd with the checkout where it says, hardened,
naming no interpreter of its own, and in step with the command it runs."""

import os
import shlex
import shutil
import subprocess
import sys
import unittest

SOURCE_DIR = os.environ.get("TARROWIND_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
UNIT = os.path.join(SOURCE_DIR, "deploy", "systemd", "tarrowind.service")
CORVANE = os.path.join(SOURCE_DIR, "tools", "corvane")
# Where the example expects the checkout on a device.
INSTALLED_TREE = "/opt/tarrowind"
# systemd's exposure score times ten; 2.0 and below is what it calls safe.
MAX_EXPOSURE = 20


def settings(text, name):
    return [line[len(name) + 1:] for line in text.splitlines() if line.startswith(name + "=")]


def exec_start(text):
    lines = settings(text, "ExecStart")
    assert len(lines) == 1, lines
    return shlex.split(lines[0])


def in_private_mounts(command):
    """`command` where INSTALLED_TREE is this checkout, seen by nothing outside: a mount namespace
    of its own, with a memory file system over /opt. None when no namespace can be made."""
    if not shutil.which("unshare"):
        return None
    script = ('mount -t tmpfs tarrowind-test /opt && mkdir %s && mount --bind "$0" %s && exec "$@"'
              % (INSTALLED_TREE, INSTALLED_TREE))
    for how in (["unshare", "--mount", "--propagation", "private"], ["unshare", "--map-root-user", "--mount"]):
        probe = subprocess.run([*how, "true"], capture_output=True, timeout=60)
        if probe.returncode == 0:
            return [*how, "sh", "-c", script, SOURCE_DIR, *command]
    return None


@unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
class SystemdUnitTest(unittest.TestCase):
    def setUp(self):
        with open(UNIT, encoding="utf-8") as f:
            self.text = f.read()

    def test_verify_finds_nothing_to_complain_about_as_shipped(self):
        command = in_private_mounts(["systemd-analyze", "verify", "--man=no", UNIT])
        if command is None:
            self.skipTest("no private mount namespace to put the checkout at %s" % INSTALLED_TREE)
        done = subprocess.run(command, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr.strip(), "")

    def test_exposure_is_low(self):
        done = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--threshold=%d" % MAX_EXPOSURE, UNIT],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout[-3000:] + done.stderr)


class UnitCommandTest(unittest.TestCase):
    def setUp(self):
        with open(UNIT, encoding="utf-8") as f:
            self.text = f.read()

    def test_it_runs_the_checkouts_command_supervised_with_options_it_knows(self):
        argv = exec_start(self.text)
        # The checkout's own front door: it chooses the interpreter and that interpreter's tree.
        self.assertEqual(argv[:2], [INSTALLED_TREE + "/tools/corvane", "service"])
        self.assertIn("--supervise", argv)
        self.assertNotIn("--build-dir", argv)
        usage = subprocess.run([CORVANE, "help", "service"], capture_output=True, text=True, timeout=60,
                               env=dict(os.environ, PYTHON=sys.executable)).stdout
        for option in (a for a in argv[2:] if a.startswith("--")):
            self.assertIn(option, usage)

    def test_the_interpreter_is_named_in_one_place_and_nowhere_else(self):
        environment = [word for line in settings(self.text, "Environment") for word in shlex.split(line)]
        self.assertEqual([word for word in environment if word.startswith("PYTHON=")], ["PYTHON="])
        lines = [line for line in self.text.splitlines() if not line.startswith("#")]
        self.assertEqual([line for line in lines if "python3" in line], [])


if __name__ == "__main__":
    unittest.main()
