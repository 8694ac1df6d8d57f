"""Settings store of the stand-in host: values, key checks, atomic and durable writes."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

from corvane.common import params as params_module
from corvane.common.params import InvalidKeyError, Params


class StoreTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tw-params-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.params = Params(self.dir)

    def test_values_round_trip(self):
        self.assertIsNone(self.params.get("NavigationRoute"))
        self.params.put("NavigationRoute", '{"a":"\u00e9"}')
        self.assertEqual(self.params.get("NavigationRoute"), b'{"a":"\xc3\xa9"}')
        self.assertEqual(self.params.get("NavigationRoute", encoding="utf-8"), '{"a":"\u00e9"}')
        self.params.put("Blob", b"\xff\x00\xfe")
        self.assertEqual(self.params.get("Blob"), b"\xff\x00\xfe")
        self.params.put("Blob", b"")
        self.assertEqual(self.params.get("Blob"), b"")
        self.params.remove("Blob")
        self.assertIsNone(self.params.get("Blob"))
        self.params.remove("Blob")  # removing an unset key is no error
        self.assertEqual(self.params.all_keys(), ["NavigationRoute"])
        with self.assertRaises(TypeError):
            self.params.put("Number", 5)

    def test_bool_values(self):
        cases = [(b"1", True), (b"true", True), (b" Yes\n", True), (b"on", True),
                 (b"0", False), (b"", False), (b"false", False), (b"2", False), (b"\xff", False)]
        for stored, expected in cases:
            with self.subTest(stored=stored):
                self.params.put("Switch", stored)
                self.assertIs(self.params.get_bool("Switch"), expected)
        self.params.remove("Switch")
        self.assertIs(self.params.get_bool("Switch"), False)
        self.assertIs(self.params.get_bool("Switch", True), True)
        self.params.put_bool("Switch", True)
        self.assertEqual(self.params.get("Switch"), b"1")
        self.params.put_bool("Switch", False)
        self.assertEqual(self.params.get("Switch"), b"0")

    def test_key_names_that_could_leave_the_directory_are_refused(self):
        bad = ["", ".", "..", "../escape", "a/b", "/etc/passwd", "a\\b", ".hidden", "a..b",
               "nul\x00", "line\n", "tab\t", "sp ace", "\u00e9t\u00e9", "-flag", "k" * 129, b"\xffkey"]
        for key in bad:
            with self.subTest(key=key):
                for call in (self.params.get, self.params.remove, lambda k: self.params.put(k, b"x")):
                    with self.assertRaises(InvalidKeyError):
                        call(key)
        self.assertEqual(os.listdir(self.dir), [])
        self.assertEqual(os.listdir(os.path.dirname(self.dir)).count("escape"), 0)
        with self.assertRaises(TypeError):
            self.params.get(None)
        for good in ["NavigationEnabled", "a.b", "A-1_2", "k" * 128, b"BytesKey"]:
            with self.subTest(key=good):
                self.params.put(good, b"v")
                self.assertEqual(self.params.get(good), b"v")

    def test_failed_write_keeps_the_old_value_and_leaves_no_debris(self):
        self.params.put("NavigationRoute", b"old")
        for target in ("fsync", "replace"):
            with self.subTest(failing=target):
                with mock.patch.object(params_module.os, target, side_effect=OSError(28, "No space left")):
                    with self.assertRaises(OSError):
                        self.params.put("NavigationRoute", b"new" * 1000)
                self.assertEqual(self.params.get("NavigationRoute"), b"old")
                self.assertEqual(os.listdir(self.dir), ["NavigationRoute"])

    def test_write_is_synced_before_it_becomes_visible(self):
        events = []
        real_fsync, real_replace = os.fsync, os.replace

        def fsync(fd):
            events.append(("fsync", os.path.isdir("/proc/self/fd/%d" % fd)))
            return real_fsync(fd)

        def replace(src, dst):
            events.append(("replace", None))
            return real_replace(src, dst)

        with mock.patch.object(params_module.os, "fsync", fsync), mock.patch.object(params_module.os, "replace", replace):
            self.params.put("NavigationRoute", b"value")
        # The file's data first, then the rename, then the directory entry.
        self.assertEqual(events, [("fsync", False), ("replace", None), ("fsync", True)])

    def test_readers_never_see_a_torn_value_even_when_the_writer_is_killed(self):
        size = 2 * 1024 * 1024
        values = {b"a" * size, b"b" * size}
        self.params.put("Big", b"a" * size)
        writer = subprocess.Popen(
            [sys.executable, "-c",
             "import sys\nfrom corvane.common.params import Params\n"
             "p, size = Params(sys.argv[1]), int(sys.argv[2])\n"
             "while True:\n    p.put('Big', b'b' * size)\n    p.put('Big', b'a' * size)\n",
             self.dir, str(size)],
            env=dict(os.environ),
        )
        self.addCleanup(writer.wait)
        self.addCleanup(writer.kill)
        deadline = time.monotonic() + 30.0
        reads = 0
        while reads < 200 and time.monotonic() < deadline:
            self.assertIn(self.params.get("Big"), values)
            reads += 1
        time.sleep(0.05)
        writer.send_signal(signal.SIGKILL)
        writer.wait(timeout=30)
        self.assertIn(self.params.get("Big"), values)
        self.assertEqual(self.params.all_keys(), ["Big"])

    def test_location_is_a_setting_with_a_per_user_default(self):
        with mock.patch.dict(os.environ, {"CORVANE_PARAMS_DIR": os.path.join(self.dir, "custom")}):
            self.assertEqual(Params().path, os.path.join(self.dir, "custom"))
            self.assertTrue(os.path.isdir(os.path.join(self.dir, "custom")))
        env = {k: v for k, v in os.environ.items() if k not in ("CORVANE_PARAMS_DIR",)}
        env["XDG_STATE_HOME"] = os.path.join(self.dir, "state")
        with mock.patch.dict(os.environ, env, clear=True):
            self.assertEqual(params_module.default_params_dir(), os.path.join(self.dir, "state", "corvane", "params"))


if __name__ == "__main__":
    unittest.main()
