"""Settings store of the stand-in host: values, key checks, atomic and durable writes."""

import fcntl
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import types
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

    def test_only_regular_files_of_bounded_size_are_values(self):
        self.params.put("Target", b"1")
        with open(os.path.join(self.dir, "Big"), "wb") as f:
            f.truncate(params_module.MAX_VALUE_BYTES + 1)
        os.mkfifo(os.path.join(self.dir, "Fifo"))
        os.symlink("/dev/zero", os.path.join(self.dir, "Zero"))
        os.symlink("Target", os.path.join(self.dir, "Link"))
        os.mkdir(os.path.join(self.dir, "Dir"))
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(os.path.join(self.dir, "Sock"))
        logged = []
        with mock.patch.object(params_module.cloudlog, "warning", lambda msg, **fields: logged.append(msg)):
            for key, why in [("Big", "over the size limit"), ("Fifo", "not a regular file"), ("Zero", "symbolic link"),
                             ("Link", "symbolic link"), ("Dir", "not a regular file"), ("Sock", "not a regular file")]:
                with self.subTest(key):
                    logged.clear()
                    for _ in range(3):
                        self.assertIsNone(self.params.get(key))
                        self.assertIs(self.params.get_bool(key, True), True)
                    self.assertEqual(len(logged), 1, logged)
                    self.assertIn(why, logged[0])
        self.assertEqual(self.params.all_keys(), ["Big", "Target"])
        self.assertEqual(self.params.get("Target"), b"1")
        # Swapped in between the look and the open: the open itself refuses it.
        for key in ("Fifo", "Zero", "Dir"):
            with self.subTest(opened=key), self.assertRaises(params_module._Refused):
                params_module._read_regular(os.path.join(self.dir, key))

    def test_values_over_the_size_limit_are_refused_and_the_old_one_kept(self):
        self.params.put("NavigationRoute", b"old")
        with self.assertRaisesRegex(ValueError, "size limit"):
            self.params.put("NavigationRoute", b"x" * (params_module.MAX_VALUE_BYTES + 1))
        self.assertEqual(self.params.get("NavigationRoute"), b"old")
        self.assertEqual(os.listdir(self.dir), ["NavigationRoute"])
        self.params.put("NavigationRoute", b"y" * params_module.MAX_VALUE_BYTES)
        self.assertEqual(len(self.params.get("NavigationRoute")), params_module.MAX_VALUE_BYTES)

    def test_temporaries_of_dead_writers_removed_at_opening_those_in_flight_kept(self):
        stale = os.path.join(self.dir, ".tmp-dead")
        with open(stale, "wb") as f:
            f.write(b"half")
        # A writer in flight holds the directory shared.
        fd = os.open(self.dir, os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(fd, fcntl.LOCK_SH)
        Params(self.dir)
        self.assertTrue(os.path.exists(stale))
        os.close(fd)
        store = Params(self.dir)
        self.assertFalse(os.path.exists(stale))
        store.put("Key", b"v")  # and writes take no lock that stays behind
        self.assertEqual(os.listdir(self.dir), ["Key"])

    def test_a_rewrite_is_never_missed(self):
        # Two values of one size, rewritten at once: new files can reuse the inode number and
        # land in the same timestamp tick.
        for i in range(300):
            value = (b"a%05d" if i % 2 else b"b%05d") % i
            self.params.put("Fast", value)
            self.assertEqual(self.params.get("Fast"), value)
        path = os.path.join(self.dir, "Fast")
        for i in range(100):
            with open(path, "r+b") as f:  # in place, as an editor might
                f.write(b"c%05d" % i)
            self.assertEqual(self.params.get("Fast"), b"c%05d" % i)

    def test_unchanged_file_is_not_read_again_once_its_timestamp_tick_is_over(self):
        path = os.path.join(self.dir, "Key")
        real_lstat, real_fstat, real_open = os.lstat, os.fstat, os.open
        opens = []

        def with_stat(ctime_ns):
            # Every stat the same, as when a rewrite keeps inode, size and timestamps.
            def fake(arg, *args, **kwargs):
                st = (real_lstat if isinstance(arg, str) else real_fstat)(arg, *args, **kwargs)
                return types.SimpleNamespace(st_mode=st.st_mode, st_ino=1, st_dev=st.st_dev, st_size=st.st_size,
                                             st_mtime_ns=ctime_ns, st_ctime_ns=ctime_ns)
            return fake

        def counting_open(*args, **kwargs):
            opens.append(args[0])
            return real_open(*args, **kwargs)

        now = time.time_ns()
        cases = [("within the tick", now, True), ("a second-granular stamp a second ago", (now // 10**9 - 1) * 10**9, True),
                 ("long ago", now - 60 * 10**9, False)]
        for label, ctime_ns, reread in cases:
            with self.subTest(label):
                store = Params(self.dir)
                with open(path, "wb") as f:
                    f.write(b"one")
                with mock.patch.object(params_module.os, "lstat", with_stat(ctime_ns)), \
                        mock.patch.object(params_module.os, "fstat", with_stat(ctime_ns)), \
                        mock.patch.object(params_module.os, "open", counting_open):
                    self.assertEqual(store.get("Key"), b"one")
                    with open(path, "wb") as f:
                        f.write(b"two")
                    opens.clear()
                    self.assertEqual(store.get("Key"), b"two" if reread else b"one")
                    self.assertEqual(len(opens), 1 if reread else 0)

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
