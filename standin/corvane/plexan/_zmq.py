"""Minimal ctypes binding of the system libzmq: PUB/SUB sockets, send, receive, poll.

Only what the messaging layer needs. Every call that can be interrupted by a signal is
retried on EINTR, so a signal handler that raises (the service's shutdown path) surfaces
as that exception and never as a spurious ZMQError.
"""

import ctypes
import ctypes.util
import errno
import os
import threading

PAIR = 0
PUB = 1
SUB = 2
XPUB = 9

SUBSCRIBE = 6
LINGER = 17
MAXMSGSIZE = 22
SNDHWM = 23
RCVHWM = 24
EVENTS = 15
HANDSHAKE_IVL = 66
USE_FD = 89
XPUB_VERBOSE = 40

# zmq_msg_get: the descriptor of the connection a received frame came from
SRCFD = 2

EVENT_ACCEPTED = 0x0020
EVENT_DISCONNECTED = 0x0200

DONTWAIT = 1
POLLIN = 1

_HAUSNUMERO = 156384712
ETERM = _HAUSNUMERO + 53


class ZMQError(OSError):
    pass


class LibraryMissing(ImportError):
    pass


def _load():
    names = []
    override = os.environ.get("CORVANE_LIBZMQ")
    if override:
        names.append(override)
    found = ctypes.util.find_library("zmq")
    if found:
        names.append(found)
    names.append("libzmq.so.5")
    last = None
    for name in names:
        try:
            return ctypes.CDLL(name, use_errno=True)
        except OSError as exc:
            last = exc
    raise LibraryMissing(
        "libzmq is not installed (on Debian: apt-get install -y libzmq5); last error: %s" % last
    )


_lib = None
_lib_lock = threading.Lock()


class _MsgT(ctypes.Structure):
    # zmq_msg_t is 64 opaque bytes, pointer-aligned.
    _fields_ = [("_", ctypes.c_uint64 * 8)]


class PollItem(ctypes.Structure):
    _fields_ = [
        ("socket", ctypes.c_void_p),
        ("fd", ctypes.c_int),
        ("events", ctypes.c_short),
        ("revents", ctypes.c_short),
    ]


def lib():
    global _lib
    if _lib is not None:
        return _lib
    with _lib_lock:
        if _lib is None:
            z = _load()
            z.zmq_ctx_new.restype = ctypes.c_void_p
            z.zmq_ctx_new.argtypes = []
            z.zmq_ctx_term.restype = ctypes.c_int
            z.zmq_ctx_term.argtypes = [ctypes.c_void_p]
            z.zmq_ctx_shutdown.restype = ctypes.c_int
            z.zmq_ctx_shutdown.argtypes = [ctypes.c_void_p]
            z.zmq_socket.restype = ctypes.c_void_p
            z.zmq_socket.argtypes = [ctypes.c_void_p, ctypes.c_int]
            z.zmq_close.restype = ctypes.c_int
            z.zmq_close.argtypes = [ctypes.c_void_p]
            z.zmq_setsockopt.restype = ctypes.c_int
            z.zmq_getsockopt.restype = ctypes.c_int
            z.zmq_getsockopt.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ctypes.c_size_t)]
            z.zmq_setsockopt.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t]
            z.zmq_bind.restype = ctypes.c_int
            z.zmq_bind.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
            z.zmq_connect.restype = ctypes.c_int
            z.zmq_connect.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
            z.zmq_unbind.restype = ctypes.c_int
            z.zmq_unbind.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
            z.zmq_socket_monitor.restype = ctypes.c_int
            z.zmq_socket_monitor.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
            z.zmq_send.restype = ctypes.c_int
            z.zmq_send.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
            z.zmq_msg_init.restype = ctypes.c_int
            z.zmq_msg_init.argtypes = [ctypes.POINTER(_MsgT)]
            z.zmq_msg_recv.restype = ctypes.c_int
            z.zmq_msg_recv.argtypes = [ctypes.POINTER(_MsgT), ctypes.c_void_p, ctypes.c_int]
            z.zmq_msg_data.restype = ctypes.c_void_p
            z.zmq_msg_data.argtypes = [ctypes.POINTER(_MsgT)]
            z.zmq_msg_size.restype = ctypes.c_size_t
            z.zmq_msg_size.argtypes = [ctypes.POINTER(_MsgT)]
            z.zmq_msg_close.restype = ctypes.c_int
            z.zmq_msg_get.restype = ctypes.c_int
            z.zmq_msg_get.argtypes = [ctypes.POINTER(_MsgT), ctypes.c_int]
            z.zmq_msg_close.argtypes = [ctypes.POINTER(_MsgT)]
            z.zmq_poll.restype = ctypes.c_int
            z.zmq_poll.argtypes = [ctypes.POINTER(PollItem), ctypes.c_int, ctypes.c_long]
            z.zmq_errno.restype = ctypes.c_int
            z.zmq_errno.argtypes = []
            z.zmq_strerror.restype = ctypes.c_char_p
            z.zmq_strerror.argtypes = [ctypes.c_int]
            _lib = z
    return _lib


def _error(what):
    z = lib()
    code = z.zmq_errno()
    return ZMQError(code, "%s: %s" % (what, z.zmq_strerror(code).decode("utf-8", "replace")))


class Context:
    """One context per process, shared by every socket of the messaging layer."""

    def __init__(self):
        self._ptr = lib().zmq_ctx_new()
        if not self._ptr:
            raise _error("zmq_ctx_new")
        self._pid = os.getpid()
        # Sockets made and not yet closed, counted before each exists: a Ctrl-C that lands
        # between zmq_socket's return and the socket's bookkeeping leaves one counted.
        self._open = 0

    def socket(self, kind):
        if self._ptr is None:
            raise ZMQError(ETERM, "context terminated")
        self._open += 1
        ptr = lib().zmq_socket(self._ptr, kind)
        if not ptr:
            self._open -= 1
            raise _error("zmq_socket")
        return Socket(ptr, self)

    def term(self):
        # A forked child must not terminate its parent's context. zmq_ctx_term waits until every
        # socket of the context is closed: with one that no one holds any more (made as a Ctrl-C
        # landed) it would wait for good, so the context is then only shut down, and the end of
        # the process frees it.
        if self._ptr is not None and self._pid == os.getpid():
            if self._open > 0:
                lib().zmq_ctx_shutdown(self._ptr)
            else:
                while lib().zmq_ctx_term(self._ptr) != 0:
                    if lib().zmq_errno() != errno.EINTR:
                        break
        self._ptr = None


class Socket:
    def __init__(self, ptr, context=None):
        self._ptr = ptr
        self._context = context
        self._events = None
        self._monitored = False

    @property
    def handle(self):
        return self._ptr

    @property
    def closed(self):
        return self._ptr is None

    def _check(self):
        if self._ptr is None:
            raise ZMQError(errno.ENOTSOCK, "socket is closed")

    def set_int(self, option, value):
        self._check()
        v = ctypes.c_int(value)
        if lib().zmq_setsockopt(self._ptr, option, ctypes.byref(v), ctypes.sizeof(v)) != 0:
            raise _error("zmq_setsockopt(%d)" % option)

    def set_int64(self, option, value):
        self._check()
        v = ctypes.c_int64(value)
        if lib().zmq_setsockopt(self._ptr, option, ctypes.byref(v), ctypes.sizeof(v)) != 0:
            raise _error("zmq_setsockopt(%d)" % option)

    def set_bytes(self, option, value):
        self._check()
        buf = ctypes.create_string_buffer(value, len(value))
        if lib().zmq_setsockopt(self._ptr, option, buf, len(value)) != 0:
            raise _error("zmq_setsockopt(%d)" % option)

    def readable(self):
        """Whether a frame is waiting: one call, cheaper than trying to receive one."""
        self._check()
        if self._events is None:
            value, size = ctypes.c_int(0), ctypes.c_size_t(0)
            self._events = (value, size, ctypes.byref(value), ctypes.byref(size), lib().zmq_getsockopt)
        value, size, value_ref, size_ref, getsockopt = self._events
        size.value = ctypes.sizeof(value)
        if getsockopt(self._ptr, EVENTS, value_ref, size_ref) != 0:
            raise _error("zmq_getsockopt(EVENTS)")
        return bool(value.value & POLLIN)

    def bind(self, endpoint):
        self._check()
        if lib().zmq_bind(self._ptr, endpoint.encode()) != 0:
            raise _error("zmq_bind(%s)" % endpoint)

    def connect(self, endpoint):
        self._check()
        if lib().zmq_connect(self._ptr, endpoint.encode()) != 0:
            raise _error("zmq_connect(%s)" % endpoint)

    def unbind(self, endpoint):
        self._check()
        if lib().zmq_unbind(self._ptr, endpoint.encode()) != 0:
            raise _error("zmq_unbind(%s)" % endpoint)

    def monitor(self, endpoint, events):
        """Publishes this socket's `events` on the inproc `endpoint`, for a PAIR socket to read.

        libzmq sends each event blocking, from its I/O thread: the reading socket must be
        unbounded (RCVHWM 0) and outlive the monitor, which close() stops first.
        """
        self._check()
        if lib().zmq_socket_monitor(self._ptr, endpoint.encode(), events) != 0:
            raise _error("zmq_socket_monitor(%s)" % endpoint)
        self._monitored = True

    def send(self, data):
        """Sends one frame without blocking; returns False when it had to be dropped."""
        self._check()
        z = lib()
        while True:
            if z.zmq_send(self._ptr, data, len(data), DONTWAIT) >= 0:
                return True
            code = z.zmq_errno()
            if code == errno.EINTR:
                continue
            if code == errno.EAGAIN:
                return False
            raise _error("zmq_send")

    def recv(self):
        """Returns one frame, or None when nothing is waiting."""
        got = self._recv(False)
        return got if got is None else got[0]

    def recv_from(self):
        """Returns (frame, descriptor of the connection it came from), or None."""
        return self._recv(True)

    def _recv(self, with_source):
        self._check()
        z = lib()
        msg = _MsgT()
        z.zmq_msg_init(ctypes.byref(msg))
        try:
            while True:
                if z.zmq_msg_recv(ctypes.byref(msg), self._ptr, DONTWAIT) >= 0:
                    size = z.zmq_msg_size(ctypes.byref(msg))
                    data = ctypes.string_at(z.zmq_msg_data(ctypes.byref(msg)), size)
                    return data, (z.zmq_msg_get(ctypes.byref(msg), SRCFD) if with_source else -1)
                code = z.zmq_errno()
                if code == errno.EINTR:
                    continue
                if code == errno.EAGAIN:
                    return None
                raise _error("zmq_msg_recv")
        finally:
            z.zmq_msg_close(ctypes.byref(msg))

    def close(self):
        if self._ptr is not None:
            if self._monitored:
                # An event for a reader already gone would stall the I/O thread for good.
                lib().zmq_socket_monitor(self._ptr, None, 0)
            lib().zmq_close(self._ptr)
            self._ptr = None
            if self._context is not None:
                self._context._open -= 1


def poll(sockets, timeout_ms):
    """Waits up to timeout_ms (negative: for ever) for any socket to become readable.

    Returns the list of readable sockets.
    """
    n = len(sockets)
    if n == 0:
        return []
    items = (PollItem * n)()
    for i, s in enumerate(sockets):
        s._check()
        items[i].socket = s.handle
        items[i].events = POLLIN
    z = lib()
    rc = z.zmq_poll(items, n, int(timeout_ms))
    if rc < 0:
        code = z.zmq_errno()
        if code == errno.EINTR:
            # Let a pending signal handler run (and raise) before the caller carries on.
            return []
        raise _error("zmq_poll")
    return [s for i, s in enumerate(sockets) if items[i].revents & POLLIN]
