"""What the host writes: log lines that never block or raise, and files written by name."""

import fcntl
import io
import json
import os
import shutil
import socket
import stat
import sys
import tempfile
import threading
import time
import unittest

from corvane.common import murkel
from corvane.common.murkel import CloudLog, LineSink, SinkStream
from corvane.common.safe_write import write_atomic

SOURCE_DIR = os.environ.get("TARROWIND_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))

import mapdraw  # noqa: E402
import viewer  # noqa: E402

LINE = b'{"msg":"tarrowind: render daemon started"}\n'


def fill(fd):
    """Fills a pipe or socket through a private non-blocking descriptor; returns the bytes written."""
    private = os.dup(fd)
    os.set_blocking(private, False)
    total = 0
    try:
        while True:
            total += os.write(private, b"x" * 65536)
    except BlockingIOError:
        return total
    finally:
        os.close(private)


def read_all(fd):
    os.set_blocking(fd, False)
    chunks = []
    try:
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
    except BlockingIOError:
        pass
    return b"".join(chunks)


class LineSinkTest(unittest.TestCase):
    def target(self, kind):
        """A descriptor of the given kind, as a process might find on its stderr."""
        if kind == "closed":
            fd = os.open(os.devnull, os.O_WRONLY)
            os.close(fd)
            return fd
        if kind in ("reader gone", "full pipe"):
            r, w = os.pipe()
            self.addCleanup(os.close, w)
            if kind == "reader gone":
                os.close(r)
            else:
                self.addCleanup(os.close, r)
                fill(w)
            return w
        if kind == "full socket":
            a, b = socket.socketpair()
            self.addCleanup(a.close)
            self.addCleanup(b.close)
            fill(a.fileno())
            return a.fileno()
        raise ValueError(kind)

    def test_a_line_that_cannot_go_out_is_dropped_at_once(self):
        for kind in ("closed", "reader gone", "full pipe", "full socket"):
            with self.subTest(kind):
                fd = self.target(kind)
                blocking = None if kind == "closed" else os.get_blocking(fd)
                sink = LineSink(fd)
                self.addCleanup(sink.close)
                before = murkel.log_stats()
                started = time.monotonic()
                self.assertEqual([sink.write_line(LINE) for _ in range(3)], [False] * 3)
                self.assertLess(time.monotonic() - started, 1.0)
                after = murkel.log_stats()
                self.assertEqual(after["dropped"] - before["dropped"], 3)
                self.assertEqual(after["written"], before["written"])
                if blocking is not None:
                    # The descriptor shared with other processes keeps its own mode.
                    self.assertEqual(os.get_blocking(fd), blocking)

    def test_a_part_written_line_is_finished_before_the_next(self):
        r, w = os.pipe()
        self.addCleanup(os.close, r)
        self.addCleanup(os.close, w)
        capacity = fcntl.fcntl(w, fcntl.F_GETPIPE_SZ)
        long_line = b"a" * (capacity + 1000) + b"\n"
        sink = LineSink(w)
        self.addCleanup(sink.close)
        self.assertTrue(sink.write_line(long_line))  # part went out, the rest is held
        self.assertFalse(sink.write_line(b"dropped\n"))  # no room to finish the first yet
        got = read_all(r)
        self.assertTrue(sink.write_line(b"next\n"))
        got += read_all(r)
        self.assertEqual(got.split(b"\n"), [long_line[:-1], b"next", b""])

    def test_lines_reach_a_reader_whole_and_in_order(self):
        r, w = os.pipe()
        reader = os.fdopen(r, "rb")
        # Cleanups run last first: every write end is closed before the reader, so a reader
        # still waiting sees the end of the pipe instead of holding up the close.
        self.addCleanup(reader.close)
        self.addCleanup(os.close, w)
        sink = LineSink(w)
        self.addCleanup(sink.close)
        lines = [b"%d %s\n" % (i, b"y" * (i * 37 % 9000)) for i in range(200)]
        got = []
        t = threading.Thread(target=lambda: got.extend(reader.readline() for _ in lines), daemon=True)
        t.start()
        for line in lines:
            while not sink.write_line(line):
                time.sleep(0.001)
        # The last line may have gone out only in part while the pipe was full.
        deadline = time.monotonic() + 10
        while not sink.flush() and time.monotonic() < deadline:
            time.sleep(0.001)
        t.join(10)
        self.assertEqual(got, lines)

    def test_the_rest_of_a_part_written_line_goes_out_on_flush(self):
        r, w = os.pipe()
        self.addCleanup(os.close, r)
        self.addCleanup(os.close, w)
        sink = LineSink(w)
        self.addCleanup(sink.close)
        capacity = fcntl.fcntl(w, fcntl.F_GETPIPE_SZ)
        line = b"z" * (capacity + 100) + b"\n"
        self.assertTrue(sink.write_line(line))  # the first part fits: the rest is held
        self.assertFalse(sink.flush())  # nothing read yet: still held, without waiting
        got = read_all(r)
        while not sink.flush():
            got += read_all(r)
        got += read_all(r)
        self.assertEqual(got, line)


class StreamTest(unittest.TestCase):
    def test_a_failing_stream_drops_the_line_without_raising(self):
        closed = io.StringIO()
        closed.close()
        before = murkel.log_stats()["dropped"]
        CloudLog("svc", stream=closed).info("lost")
        self.assertEqual(murkel.log_stats()["dropped"], before + 1)

    def test_the_stderr_stream_passes_whole_lines_and_never_blocks(self):
        r, w = os.pipe()
        self.addCleanup(os.close, r)
        self.addCleanup(os.close, w)
        stream = SinkStream(LineSink(w))
        self.addCleanup(stream.sink.close)
        print("part one,", end="", file=stream)
        print(" part two", file=stream)
        stream.write("a\nb\n")
        self.assertEqual(read_all(r), b"part one, part two\na\nb\n")
        fill(w)
        started = time.monotonic()
        for _ in range(100):
            print("x" * 500, file=stream, flush=True)
        self.assertLess(time.monotonic() - started, 1.0)


class WriteAtomicTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tw-out-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.victim = os.path.join(self.dir, "victim")
        with open(self.victim, "w") as f:
            f.write("precious\n")

    def plant(self, *paths):
        for path in paths:
            os.symlink(self.victim, path)

    def assert_victim_untouched(self):
        with open(self.victim) as f:
            self.assertEqual(f.read(), "precious\n")

    def test_planted_symlinks_are_not_followed(self):
        target = os.path.join(self.dir, "stats.json")
        self.plant(target, target + ".tmp")
        write_atomic(target, json.dumps({"cycles": 5}))
        self.assert_victim_untouched()
        self.assertFalse(os.path.islink(target))
        with open(target) as f:
            self.assertEqual(json.load(f), {"cycles": 5})
        self.assertEqual(sorted(os.listdir(self.dir)), ["stats.json", "stats.json.tmp", "victim"])
        umask = os.umask(0)
        os.umask(umask)
        self.assertEqual(os.stat(target).st_mode & 0o777, 0o666 & ~umask)

    def test_a_failed_write_leaves_the_old_file_and_no_temporary(self):
        target = os.path.join(self.dir, "d")
        os.mkdir(target)
        with self.assertRaises(IsADirectoryError):
            write_atomic(target, b"data")
        self.assertEqual(sorted(os.listdir(self.dir)), ["d", "victim"])

    def test_only_a_regular_file_is_replaced(self):
        nodes = {"fifo": (os.mkfifo, stat.S_ISFIFO)}
        if os.geteuid() == 0:  # a private copy of /dev/null
            nodes["null"] = (lambda p: os.mknod(p, 0o666 | stat.S_IFCHR, os.makedev(1, 3)), stat.S_ISCHR)
        for name, (make, kind) in nodes.items():
            with self.subTest(name):
                target = os.path.join(self.dir, name)
                make(target)
                with self.assertRaisesRegex(OSError, "not a regular file"):
                    write_atomic(target, b"data")
                self.assertTrue(kind(os.lstat(target).st_mode))
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(list(nodes) + ["victim"]))

    def test_the_pictures_are_written_without_following_symlinks(self):
        svg, png = os.path.join(self.dir, "v.svg"), os.path.join(self.dir, "v.png")
        self.plant(svg, png, png + ".tmp", svg + ".tmp")
        mapdraw.write_pictures(viewer.build_scene(viewer.View()), svg, png)
        self.assert_victim_untouched()
        for path in (svg, png):
            self.assertFalse(os.path.islink(path))
        with open(png, "rb") as f:
            self.assertEqual(f.read(8), mapdraw.PNG_SIGNATURE)


if __name__ == "__main__":
    unittest.main()
