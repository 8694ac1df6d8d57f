"""Structured logging: one JSON object per line on stderr.

CORVANE_LOG_LEVEL (debug, info, warning, error; default info) sets the lowest level written.

Logging never holds up or ends the process that logs: a line that cannot be written at once
(stderr closed, its reader gone, or a pipe nobody drains) is dropped and counted instead of
blocking or raising. log_stats() gives the counts.
"""

import errno
import io
import json
import os
import select
import socket
import stat
import sys
import threading
import time

__all__ = ["CloudLog", "LineSink", "cloudlog", "log_stats", "protect_stdio"]

LEVELS = {"debug": 10, "info": 20, "warning": 30, "error": 40, "critical": 50}

# A pipe reported writable has room for this much, and a write this size goes out whole.
_PIPE_BUF = select.PIPE_BUF
# Text handed to the stderr stream without a line end goes out once it reaches this size.
_MAX_PARTIAL_CHARS = 65536

_counts = {"written": 0, "dropped": 0}
_counts_lock = threading.Lock()


def log_stats():
    """Per-process counts of log lines written and dropped (over every logger and stream)."""
    with _counts_lock:
        return dict(_counts)


def _count(key):
    with _counts_lock:
        _counts[key] += 1


class _Closed:
    def write(self, data):
        raise OSError(errno.EBADF, "stderr is closed")

    def close(self):
        pass


class _Plain:
    """A regular file: writes do not wait on a reader, and the offset stays shared."""

    def __init__(self, fd):
        self.fd = fd

    def write(self, data):
        return os.write(self.fd, data)

    def close(self):
        pass


class _NonBlocking(_Plain):
    """A private non-blocking descriptor of a pipe or terminal (the shared one keeps its flags)."""

    def close(self):
        os.close(self.fd)


class _Socket:
    def __init__(self, sock):
        self.sock = sock
        self.fd = sock.fileno()

    def write(self, data):
        return self.sock.send(data, socket.MSG_DONTWAIT | socket.MSG_NOSIGNAL)

    def close(self):
        self.sock.close()


class _Polled(_Plain):
    """Last resort when no private descriptor can be had: write only what fits now."""

    def write(self, data):
        poller = select.poll()
        poller.register(self.fd, select.POLLOUT)
        if not poller.poll(0):
            raise BlockingIOError(errno.EAGAIN, "not writable")
        return os.write(self.fd, data[:_PIPE_BUF])


def _open_writer(fd):
    try:
        mode = os.fstat(fd).st_mode
    except OSError:
        return _Closed()
    if stat.S_ISREG(mode):
        return _Plain(fd)
    if stat.S_ISSOCK(mode):
        try:
            return _Socket(socket.socket(fileno=os.dup(fd)))
        except OSError:
            return _Polled(fd)
    # Setting O_NONBLOCK on the inherited descriptor would change it for every process sharing
    # it (the shell's terminal among them); a fresh open of the same pipe or device does not.
    try:
        flags = os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY
        return _NonBlocking(os.open("/proc/self/fd/%d" % fd, flags))
    except OSError:
        return _Polled(fd)


class LineSink:
    """Writes whole lines to a file descriptor; never blocks and never raises.

    A line goes out in full or not at all. When only part of a line fits, the rest is held
    and finished before the next line; while it cannot be finished, new lines are dropped.
    """

    def __init__(self, fd):
        self._fd = fd
        self._writer = None
        self._pending = b""
        self._lock = threading.Lock()

    @property
    def fd(self):
        """The descriptor lines are written to, or None when there is none."""
        writer = self._open()
        return getattr(writer, "fd", None)

    def _open(self):
        if self._writer is None:
            self._writer = _open_writer(self._fd)
        return self._writer

    def flush(self):
        """Goes on with the rest of a line only partly written, without waiting; returns whether
        nothing is held any more. Otherwise the rest would wait for the next line."""
        with self._lock:
            return not self._pending or self._push() != "blocked"

    def close(self):
        """Releases the descriptor opened for writing (not the one written to), after a last
        try at the rest of a line only partly written."""
        with self._lock:
            if self._pending:
                self._push()
            if self._writer is not None:
                self._writer.close()
                self._writer = None

    def _push(self):
        """Writes what is pending; returns "done", "blocked" or "failed"."""
        writer = self._open()
        while self._pending:
            try:
                n = writer.write(self._pending)
            except (BlockingIOError, InterruptedError):
                return "blocked"
            except OSError:
                # EPIPE, EBADF, ENOSPC, ...: what is left of this line is lost.
                self._pending = b""
                return "failed"
            if n <= 0:
                return "blocked"
            self._pending = self._pending[n:]
        return "done"

    def write_line(self, data):
        """Writes one line (bytes ending in a newline); returns whether it was written."""
        with self._lock:
            if self._pending and self._push() != "done":
                written = False
            else:
                self._pending = data
                status = self._push()
                if status == "blocked" and len(self._pending) == len(data):
                    self._pending = b""  # none of it went out: drop it whole
                written = status == "done" or bool(self._pending)
        _count("written" if written else "dropped")
        return written


class SinkStream(io.TextIOBase):
    """A text stream over a LineSink, to stand in for sys.stderr.

    Text is passed on a line at a time, so tracebacks and stray prints cannot block either.
    """

    def __init__(self, sink):
        super().__init__()
        self.sink = sink
        self._partial = ""

    @property
    def encoding(self):
        return "utf-8"

    @property
    def errors(self):
        return "backslashreplace"

    def writable(self):
        return True

    def isatty(self):
        return False

    def fileno(self):
        fd = self.sink.fd
        if fd is None:
            raise io.UnsupportedOperation("stderr is closed")
        return fd

    def write(self, text):
        if not isinstance(text, str):
            raise TypeError("write() argument must be str, not %s" % type(text).__name__)
        data = self._partial + text
        lines = data.split("\n")
        self._partial = lines.pop()
        for line in lines:
            self.sink.write_line((line + "\n").encode("utf-8", "backslashreplace"))
        if len(self._partial) >= _MAX_PARTIAL_CHARS:
            self.flush()
        return len(text)

    def flush(self):
        if self._partial:
            self.sink.write_line(self._partial.encode("utf-8", "backslashreplace"))
            self._partial = ""
        self.sink.flush()


_stderr_sink = LineSink(2)


def protect_stdio():
    """Makes this process's stderr output non-blocking, and plugs closed standard descriptors.

    sys.stderr becomes a stream over the non-blocking sink. A standard descriptor that was
    closed at start gets /dev/null, so that no file or socket opened later takes its number
    and receives output meant for stderr.
    """
    _stderr_sink.fd  # decide where lines go before plugging a closed descriptor
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            null = os.open(os.devnull, os.O_RDWR)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
    sys.stderr = SinkStream(_stderr_sink)


class CloudLog:
    def __init__(self, name="corvane", stream=None, level=None):
        self.name = name
        self._stream = stream
        self._lock = threading.Lock()
        self._context = {}
        env_level = os.environ.get("CORVANE_LOG_LEVEL", "info").lower()
        self.level = LEVELS.get(level or env_level, LEVELS["info"])

    @property
    def stream(self):
        return self._stream if self._stream is not None else sys.stderr

    def bind(self, **context):
        """Adds fields to every later line of this logger."""
        self._context.update(context)

    def _emit(self, line):
        stream = self.stream
        if stream is None or stream is sys.__stderr__:
            _stderr_sink.write_line(line.encode("utf-8", "backslashreplace"))
            return
        if isinstance(stream, SinkStream):
            stream.sink.write_line(line.encode("utf-8", "backslashreplace"))
            return
        # A stream handed in (or sys.stderr redirected): whatever it raises drops the line.
        try:
            with self._lock:
                stream.write(line)
                stream.flush()
        except Exception:
            _count("dropped")
        else:
            _count("written")

    def _write(self, level, msg, fields):
        if LEVELS[level] < self.level:
            return
        record = {"t": round(time.time(), 6), "level": level, "logger": self.name, "pid": os.getpid()}
        record.update(self._context)
        record.update(fields)
        record["msg"] = msg if isinstance(msg, str) else repr(msg)
        self._emit(json.dumps(record, default=repr, separators=(",", ":")) + "\n")

    def debug(self, msg, **fields):
        self._write("debug", msg, fields)

    def info(self, msg, **fields):
        self._write("info", msg, fields)

    def warning(self, msg, **fields):
        self._write("warning", msg, fields)

    def error(self, msg, **fields):
        self._write("error", msg, fields)

    def event(self, name, **fields):
        self._write("info", name, dict(fields, event=name))


cloudlog = CloudLog()
