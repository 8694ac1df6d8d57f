"""Transport: the endpoints, their publishers and subscribers over libzmq.

Every service has one endpoint, a local ipc socket named after it in the endpoint directory
(endpoint_dir), which must be a folder of the user's own that no other user can enter (checked
on the folder, not followed). A publisher holds an flock on "<endpoint>.lock" for as long as it
lives, so one publisher per endpoint holds even when the socket file is deleted or two start at
once.

Each subscriber's queue, on either side, holds a bounded number of frames (QUEUE_BYTES over the
service's frame limit): a peer that stops reading costs its publisher bounded memory, and once
its queue is full the publisher drops the newer messages to it until it reads again. Queues are
not conflated: libzmq's conflating queue gives up a write that meets a read in progress, which
can hold a publisher's last message back until its next one.
"""

from __future__ import annotations

import atexit
import fcntl
import itertools
import os
import resource
import socket
import stat
import struct as _struct
import threading
import time
from collections import Counter
from collections.abc import Iterable

from corvane.common.murkel import cloudlog
from corvane.plexan import _zmq
from corvane.plexan.frame_limits import _FRAME_LIMITS, _QUEUE_LENGTHS, _over_bounds, decode, max_frame_bytes
from corvane.plexan.records import Event, Struct, _struct_of, encode
from corvane.plexan.schema import SERVICES

__all__ = [
    "EndpointBusy",
    "EndpointLost",
    "PubMaster",
    "SubMaster",
    "endpoint",
    "endpoint_dir",
    "has_publisher",
    "raise_open_file_limit",
    "stats",
]

# sockaddr_un.sun_path holds 108 bytes including the terminating NUL.
_MAX_IPC_PATH = 107


def endpoint_dir():
    """CORVANE_MSG_DIR, else corvane-msg in the user's runtime folder ($XDG_RUNTIME_DIR, or
    /run/user/<uid> when it is there and private), else corvane-msg-<uid> in /tmp; whichever it
    is, _ensure_dir refuses it unless it is a folder of this user's that no one else can use."""
    configured = os.environ.get("CORVANE_MSG_DIR")
    if configured:
        return os.path.abspath(configured)
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    if runtime and os.path.isdir(runtime):
        return os.path.join(runtime, "corvane-msg")
    runtime = "/run/user/%d" % os.getuid()
    try:
        st = os.lstat(runtime)
        if stat.S_ISDIR(st.st_mode) and st.st_uid == os.getuid() and not st.st_mode & 0o077:
            return os.path.join(runtime, "corvane-msg")
    except OSError:
        pass
    return "/tmp/corvane-msg-%d" % os.getuid()


def _ensure_dir(path):
    """Makes the endpoint folder, or checks the one there: the folder itself (a symbolic link is
    refused, not followed) must be this user's and closed to every other, since whoever can
    enter or replace it can feed the publishers' subscribers or take their endpoints."""
    parent = os.path.dirname(path)
    if parent and parent != path:
        os.makedirs(parent, mode=0o700, exist_ok=True)
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass
    st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode):
        raise PermissionError("endpoint directory %s is a symbolic link; use a folder of your own (CORVANE_MSG_DIR)" % path)
    if not stat.S_ISDIR(st.st_mode):
        raise PermissionError("endpoint directory %s is not a folder; use a folder of your own (CORVANE_MSG_DIR)" % path)
    if st.st_uid != os.getuid():
        raise PermissionError("endpoint directory %s belongs to another user (uid %d); use a folder of your own "
                              "(CORVANE_MSG_DIR)" % (path, st.st_uid))
    if st.st_mode & 0o077:
        raise PermissionError("endpoint directory %s is open to other users (mode %04o); make it private "
                              "(chmod 700) or use another (CORVANE_MSG_DIR)" % (path, stat.S_IMODE(st.st_mode)))


def endpoint(service, directory=None):
    _struct_of(service)
    path = os.path.join(directory or endpoint_dir(), service)
    if len(os.fsencode(path)) > _MAX_IPC_PATH:
        raise ValueError("endpoint path %s is longer than %d bytes; choose a shorter CORVANE_MSG_DIR" % (path, _MAX_IPC_PATH))
    return "ipc://" + path


class _Transport:
    """The process's one libzmq context and the sockets made from it."""

    def __init__(self):
        self._lock = threading.Lock()
        self._ctx = None
        self._pid = None
        self._sockets = []
        atexit.register(self.shutdown)

    def socket(self, kind):
        with self._lock:
            if self._ctx is None or self._pid != os.getpid():
                # After a fork the parent's context is not ours to use.
                self._ctx = _zmq.Context()
                self._pid = os.getpid()
                self._sockets = []
            sock = self._ctx.socket(kind)
            sock.set_int(_zmq.LINGER, 0)
            self._sockets.append(sock)
            return sock

    def release(self, sock):
        with self._lock:
            sock.close()
            if sock in self._sockets:
                self._sockets.remove(sock)

    def shutdown(self):
        if self._ctx is not None and self._pid == os.getpid():
            _guard.stop()
        with self._lock:
            if self._ctx is None or self._pid != os.getpid():
                return
            for sock in self._sockets:
                sock.close()
            self._sockets = []
            self._ctx.term()
            self._ctx = None


_transport = _Transport()

_sent: Counter[str] = Counter()
_received: Counter[str] = Counter()
_rejected: Counter[str] = Counter()
_refused: Counter[str] = Counter()
_reconnected: Counter[str] = Counter()


def stats():
    """Per-process message counts per service: sent, received, rejected on receipt, refused
    before sending (over the schema's bounds) and subscriber reconnections."""
    return {"sent": dict(_sent), "received": dict(_received), "rejected": dict(_rejected),
            "refused": dict(_refused), "reconnected": dict(_reconnected)}


class _Throttled:
    """Logs a recurring event at most once per interval and key, with how often it happened."""

    def __init__(self, interval_s):
        self._interval = interval_s
        self._last = {}
        self._since = Counter()

    def warning(self, key, msg, **fields):
        self._since[key] += 1
        now = time.monotonic()
        last = self._last.get(key)
        if last is not None and now - last < self._interval:
            return
        self._last[key] = now
        cloudlog.warning(msg, occurrences=self._since.pop(key), **fields)


_log = _Throttled(10.0)

# A subscriber on this machine greets within milliseconds; a connection that has not by then
# is closed rather than holding a file descriptor.
HANDSHAKE_MS = 3000
LISTEN_BACKLOG = 128
# How often a publisher checks that its socket file and lock file are still in place.
ENDPOINT_CHECK_S = 1.0


def raise_open_file_limit():
    """Raises the process's soft limit of open files to its hard limit; returns the soft limit.

    libzmq aborts the process when accepting a connection finds no descriptor free, so every
    process with a publisher wants all the descriptors it is allowed.
    """
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = hard
    if target == resource.RLIM_INFINITY:
        try:
            with open("/proc/sys/fs/nr_open", "rb") as f:
                target = int(f.read())
        except (OSError, ValueError):
            return soft
    if soft != resource.RLIM_INFINITY and soft < target:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
            soft = target
        except (OSError, ValueError):
            pass
    return soft


class EndpointBusy(RuntimeError):
    """Another process publishes the service: its endpoint lock is held."""


def has_publisher(service: str, directory: str | None = None) -> bool:
    """Whether a process publishes `service` now (holds its endpoint lock); binds nothing."""
    path = endpoint(service, directory or endpoint_dir())[len("ipc://"):] + ".lock"
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        os.close(fd)
    return False


def _lock(path, service):
    """An flock held on `path` for as long as the returned descriptor stays open."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK, 0o600)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise RuntimeError("lock file %s of %r is not a regular file" % (path, service))
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise EndpointBusy("service %r already has a publisher on %s" % (service, path[: -len(".lock")])) from None
    except BaseException:
        os.close(fd)
        raise
    return fd


def _identity(path_or_fd):
    """The (device, inode) of a path (not followed) or descriptor; None when there is none."""
    try:
        st = os.fstat(path_or_fd) if isinstance(path_or_fd, int) else os.lstat(path_or_fd)
    except FileNotFoundError:
        return None
    return (st.st_dev, st.st_ino)


class EndpointLost(RuntimeError):
    """Another publisher took this publisher's endpoint: it can no longer reach new subscribers."""


# What a subscriber sends a publisher: its greeting (the largest part, 26 bytes for an XSUB) and
# one subscription to every message. A frame over this ends the connection before it is stored.
INBOUND_FRAME_BYTES = 64
# Frames a connection may have waiting for the publisher: taken in only when it sends.
INBOUND_QUEUE = 4
# Subscriptions one connection may send over its life; each must be to every message (no
# topic): a subscriber of ours sends exactly one.
SUBSCRIPTIONS_PER_CONNECTION = 4
_EVERYTHING = (b"\x01", b"\x00")
# Connections one endpoint takes at a time: every subscriber on a device, many times over.
MAX_CONNECTIONS = 64
# A connection that has not subscribed by then is shut down: a subscriber of ours does at once.
SUBSCRIBE_WITHIN_S = 5.0
# Descriptors kept out of the connections' share: the process's own files and sockets.
DESCRIPTOR_RESERVE = 64
# Under this many descriptors a peer connecting as fast as it can may use up the rest before the
# guard's next round.
FEW_DESCRIPTORS = 1024
# The longest the guard waits between rounds when nothing happens.
GUARD_POLL_MS = 250


class _Endpoint:
    """A publisher's hold on one endpoint: the lock, the PUB socket and the socket file.

    The listening socket is made here and handed to libzmq, which then neither unlinks a file in
    the way nor removes the file when it closes: only the lock holder touches the socket file,
    so a publisher that closes late cannot remove its successor's.

    libzmq keeps every subscription a peer sends, with no limit per connection. The socket is
    an XPUB that hands them on: a connection that subscribes to a topic, or more often than a
    subscriber does, is shut down, and libzmq frees what it stored for it.

    libzmq aborts the process when an accept finds no descriptor free, so the guard thread
    counts this endpoint's connections as libzmq reports them and shuts down each one over
    MAX_CONNECTIONS (or over the process's share of its descriptors) at once, and each that has
    not subscribed within SUBSCRIBE_WITHIN_S. The socket is used under _lock, by the publishing
    thread and by the guard.
    """

    _monitors = itertools.count()

    def __init__(self, service, address):
        self.service = service
        self.address = address
        self.path = address[len("ipc://"):]
        self._pid = os.getpid()
        self._checked = time.monotonic()
        self._file = None
        self._lock = threading.Lock()
        # descriptor -> [inode, monotonic time of the accept, subscriptions sent]
        self._conns = {}
        self.cut_off = 0
        self.refused = 0
        self.silent_dropped = 0
        self.sock = None
        self.monitor = None
        self._lock_fd = _lock(self.path + ".lock", service)
        self._lock_id = _identity(self._lock_fd)
        try:
            self.sock = _transport.socket(_zmq.XPUB)
            self.sock.set_int(_zmq.SNDHWM, _QUEUE_LENGTHS[service])
            self.sock.set_int(_zmq.HANDSHAKE_IVL, HANDSHAKE_MS)
            self.sock.set_int64(_zmq.MAXMSGSIZE, INBOUND_FRAME_BYTES)
            self.sock.set_int(_zmq.RCVHWM, INBOUND_QUEUE)
            self.sock.set_int(_zmq.XPUB_VERBOSE, 1)
            name = "inproc://corvane-pub-monitor-%d" % next(self._monitors)
            self.sock.monitor(name, _zmq.EVENT_ACCEPTED | _zmq.EVENT_DISCONNECTED)
            self.monitor = _transport.socket(_zmq.PAIR)
            self.monitor.set_int(_zmq.RCVHWM, 0)
            self.monitor.connect(name)
            self._listen()
            _guard.add(self)
        except BaseException:
            self.close()
            raise

    def _listen(self):
        st = None
        try:
            st = os.lstat(self.path)
        except FileNotFoundError:
            pass
        if st is not None:
            if not stat.S_ISSOCK(st.st_mode):
                raise FileExistsError("%s is in the way of the endpoint of %r and is not a socket" % (self.path, self.service))
            if _listening(self.path):
                # A publisher whose lock file was taken from it still serves here.
                raise EndpointBusy("service %r already has a publisher on %s" % (self.service, self.path))
            os.unlink(self.path)  # left by a publisher that has gone: the lock is ours
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            listener.bind(self.path)
            try:
                listener.setblocking(False)
                listener.listen(LISTEN_BACKLOG)
                self.sock.set_int(_zmq.USE_FD, listener.fileno())
                self.sock.bind(self.address)
            except BaseException:
                os.unlink(self.path)
                raise
        except BaseException:
            listener.close()
            raise
        listener.detach()  # libzmq closes it with the socket
        self._file = _identity(self.path)

    def connections(self):
        return len(self._conns)

    def watch(self, now, readable, budget):
        """The guard's round: takes in the monitor's reports of connections made and ended,
        shuts down what is over the limits, and what has been silent for too long."""
        with self._lock:
            if self.sock is None:
                return
            if readable:
                self._take_events(now, budget)
            self._police()
            for fd, (_, since, subscriptions) in list(self._conns.items()):
                if subscriptions == 0 and now - since > SUBSCRIBE_WITHIN_S:
                    del self._conns[fd]
                    if _shut_down_connection(fd, self.path):
                        self.silent_dropped += 1
                        _log.warning(("silent", self.service), "messaging: connection dropped: it did not subscribe "
                                     "within %.0f s" % SUBSCRIBE_WITHIN_S, service=self.service)

    def _take_events(self, now, budget):
        while True:
            event = self.monitor.recv()
            if event is None:
                return
            self.monitor.recv()  # the endpoint's address
            code, fd = _struct.unpack_from("=Hi", event)
            if code == _zmq.EVENT_DISCONNECTED:
                self._conns.pop(fd, None)
                continue
            if code != _zmq.EVENT_ACCEPTED:
                continue
            try:
                inode = os.fstat(fd).st_ino
            except OSError:
                continue  # gone already; its end is reported next
            known = self._conns.get(fd)
            if known is not None and known[0] == inode:
                continue  # its subscription was read first
            if len(self._conns) >= MAX_CONNECTIONS or _guard.connections() >= budget:
                self._conns.pop(fd, None)
                if _shut_down_connection(fd, self.path):
                    self.refused += 1
                    _log.warning(("connections", self.service), "messaging: connection refused: the endpoint has "
                                 "as many connections as it takes", service=self.service,
                                 limit=min(MAX_CONNECTIONS, budget))
                continue
            self._conns[fd] = [inode, now, 0]

    def police(self):
        """Takes in what subscribers sent and shuts down each connection that asked too much."""
        with self._lock:
            if self.sock is not None:
                self._police()

    def _police(self):
        while True:
            got = self.sock.recv_from()
            if got is None:
                return
            frame, fd = got
            try:
                inode = os.fstat(fd).st_ino
            except OSError:
                continue  # that connection is gone already
            entry = self._conns.get(fd)
            if entry is None or entry[0] != inode:
                # Reported before its accept was: counted from now.
                entry = self._conns[fd] = [inode, time.monotonic(), 0]
            entry[2] += 1
            if frame in _EVERYTHING and entry[2] <= SUBSCRIPTIONS_PER_CONNECTION:
                continue
            del self._conns[fd]
            if _shut_down_connection(fd, self.path):
                self.cut_off += 1
                _log.warning(("subscriptions", self.service), "messaging: subscriber cut off: more than it may subscribe",
                             service=self.service)

    def check(self, now):
        """Puts a deleted socket file or lock file back, so that new subscribers still reach this
        publisher and no second publisher takes the endpoint; raises EndpointLost once one has."""
        if now - self._checked < ENDPOINT_CHECK_S:
            return
        self._checked = now
        lock_kept = _identity(self.path + ".lock") == self._lock_id
        if lock_kept and self._file is not None and _identity(self.path) == self._file:
            return
        try:
            if not lock_kept:
                _ensure_dir(os.path.dirname(self.path))
                try:
                    fd = _lock(self.path + ".lock", self.service)
                except RuntimeError:
                    raise EndpointLost("service %r: another publisher took the endpoint %s" % (self.service, self.path)) from None
                os.close(self._lock_fd)
                self._lock_fd = fd
                self._lock_id = _identity(fd)
            if self._file is not None and _identity(self.path) == self._file:
                cloudlog.warning("messaging: lock file restored", service=self.service, path=self.path)
                return
            if _identity(self.path) is not None:
                return  # not ours, and not to be removed by us
            with self._lock:
                try:
                    self.sock.unbind(self.address)
                except _zmq.ZMQError:
                    pass
                self._file = None
                self._listen()
        except (OSError, _zmq.ZMQError) as exc:
            _log.warning(("endpoint", self.service), "messaging: endpoint could not be restored",
                         service=self.service, path=self.path, error=str(exc))
            return
        cloudlog.warning("messaging: endpoint restored", service=self.service, path=self.path)

    def send(self, data):
        with self._lock:
            self._police()
            return self.sock.send(data)

    def close(self):
        _guard.remove(self)
        with self._lock:
            if self.sock is not None:
                if self._pid == os.getpid() and self._file is not None and _identity(self.path) == self._file:
                    try:
                        os.unlink(self.path)
                    except FileNotFoundError:
                        pass
                _transport.release(self.sock)
                self.sock = None
            if self.monitor is not None:
                _transport.release(self.monitor)
                self.monitor = None
            if self._lock_fd is not None:
                os.close(self._lock_fd)
                self._lock_fd = None


def _shut_down_connection(fd, path):
    """Shuts down the connection libzmq accepted on `fd`, after making sure `fd` still is one
    accepted at `path` (a descriptor can be reused the moment libzmq closes it); libzmq sees the
    end and closes it. Whether it did."""
    try:
        peer = socket.socket(fileno=os.dup(fd))
    except OSError:
        return False
    try:
        if (peer.family != socket.AF_UNIX or peer.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN)
                or peer.getsockname() != path):
            return False
        peer.shutdown(socket.SHUT_RDWR)
        return True
    except OSError:
        return False
    finally:
        peer.close()


class _Guard:
    """The thread that watches the connections of the process's publishers, so that a flood of
    them is answered within a poll, not at the next send.

    A thread that adds or removes an endpoint waits until the guard's round is over, so that no
    socket is polled while it is closed.
    """

    _names = itertools.count()

    def __init__(self):
        self._reset()
        if hasattr(os, "register_at_fork"):
            os.register_at_fork(after_in_child=self._reset)  # no thread crosses a fork

    def _reset(self):
        self._cond = threading.Condition(threading.Lock())
        self._endpoints = []
        self._busy = False
        self._waiting = 0
        self._thread = None
        self._wake = None

    def connections(self):
        return sum(ep.connections() for ep in self._endpoints)

    def _budget(self):
        # Half of what the descriptors left over allow, so that an accept always finds one.
        soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        if soft == resource.RLIM_INFINITY:
            return MAX_CONNECTIONS * max(1, len(self._endpoints))
        return max(1, (soft - DESCRIPTOR_RESERVE) // 2)

    def _changing(self, timeout=None):
        """Waits for the round to end (at most `timeout` seconds); the caller holds the
        condition."""
        self._waiting += 1
        deadline = None if timeout is None else time.monotonic() + timeout
        try:
            if self._wake is not None:
                self._wake[1].send(b"")
            while self._busy:
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    break
                self._cond.wait(left)
        finally:
            self._waiting -= 1

    def add(self, ep):
        with self._cond:
            self._changing()
            self._endpoints.append(ep)
            if self._thread is None:
                rx = _transport.socket(_zmq.PAIR)
                tx = _transport.socket(_zmq.PAIR)
                name = "inproc://corvane-guard-%d" % next(self._names)
                rx.bind(name)
                tx.connect(name)
                self._wake = (rx, tx)
                thread = threading.Thread(target=self._run, name="corvane-messaging-guard", daemon=True)
                thread.start()
                # Kept only once started: a start that fails (at interpreter exit, say) leaves no
                # thread for stop() to join.
                self._thread = thread
            self._cond.notify_all()

    def remove(self, ep):
        with self._cond:
            if ep not in self._endpoints:
                return
            self._changing()
            self._endpoints.remove(ep)
            self._cond.notify_all()

    def stop(self):
        """Ends the thread (at exit, before the sockets close); an exit never waits on it for
        long, whatever state an interrupt left it in."""
        with self._cond:
            self._changing(timeout=2.0)
            self._endpoints = []
            self._cond.notify_all()
        thread = self._thread
        if thread is not None and thread.ident is not None and thread is not threading.current_thread():
            thread.join(2.0)

    def _run(self):
        wake = self._wake[0]
        while True:
            with self._cond:
                while self._waiting:
                    self._cond.wait()
                if not self._endpoints:
                    for sock in self._wake:
                        _transport.release(sock)
                    self._wake = None
                    self._thread = None
                    return
                endpoints = list(self._endpoints)
                budget = self._budget()
                self._busy = True
            try:
                readable = _zmq.poll([wake] + [ep.monitor for ep in endpoints], GUARD_POLL_MS)
                while wake.recv() is not None:
                    pass
                now = time.monotonic()
                for ep in endpoints:
                    ep.watch(now, ep.monitor in readable, budget)
            except Exception as exc:  # noqa: BLE001 - the guard must outlive one bad round
                _log.warning(("guard",), "messaging: connection guard failed a round", error=repr(exc))
                time.sleep(GUARD_POLL_MS / 1000.0)
            finally:
                with self._cond:
                    self._busy = False
                    self._cond.notify_all()


_guard = _Guard()


def _listening(path):
    """Whether a process accepts connections on the unix socket at `path`."""
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.settimeout(0.5)
        probe.connect(path)
        return True
    except (ConnectionRefusedError, FileNotFoundError):
        return False
    except OSError:
        return True  # a full backlog: busy, so alive
    finally:
        probe.close()


class PubMaster:
    """Publisher of one or more services. Each service has at most one publisher at a time."""

    def __init__(self, services: Iterable[str], directory: str | None = None) -> None:
        directory = directory or endpoint_dir()
        self._endpoints: dict[str, _Endpoint] = {}
        soft = raise_open_file_limit()
        if soft != resource.RLIM_INFINITY and soft < FEW_DESCRIPTORS:
            _log.warning(("descriptors",), "messaging: few file descriptors allowed: a fast peer can outrun the "
                         "connection guard", limit=soft)
        try:
            _ensure_dir(directory)
            for service in services:
                if service not in self._endpoints:
                    self._endpoints[service] = _Endpoint(service, endpoint(service, directory))
        except BaseException:
            self.close()
            raise

    def send(self, service: str, dat: Event | bytes | bytearray | memoryview) -> bool:
        """Sends one message; returns whether it went out.

        A message over its schema's bounds is refused, logged and counted, never raised: a
        publisher's cycle goes on with its next message.
        """
        ep = self._endpoints.get(service)
        if ep is None:
            raise KeyError("service %r is not published by this PubMaster" % (service,))
        reason = None
        if isinstance(dat, Event):
            if dat.which() != service:
                raise ValueError("message of %r sent as %r" % (dat.which(), service))
            reason = _over_bounds(_struct_of(service), getattr(dat, service))
            data = b"" if reason else encode(dat)
        elif isinstance(dat, (bytes, bytearray, memoryview)):
            data = bytes(dat)
        else:
            raise TypeError("send expects a message from new_message or its bytes, got %s" % type(dat).__name__)
        limit = _FRAME_LIMITS[service][0]
        if reason is None and len(data) > limit:
            reason = "frame of %d bytes is over the %d-byte limit" % (len(data), limit)
        if reason is not None:
            _refused[service] += 1
            _log.warning(("refused", service), "messaging: message refused before sending", service=service, reason=reason)
            return False
        ep.check(time.monotonic())
        if ep.send(data):
            _sent[service] += 1
            return True
        return False

    def close(self) -> None:
        for ep in self._endpoints.values():
            ep.close()
        self._endpoints = {}


class _Subscription:
    """The SUB socket of one service, made anew whenever libzmq drops its connection.

    libzmq gives a connection up for good after a protocol error, such as a frame over the size
    limit; a monitor reports every disconnection, and a new socket connects again.
    """

    _monitors = itertools.count()

    def __init__(self, service, address):
        self.service = service
        self.address = address
        self.sock = None
        self.monitor = None
        self._open()

    def _open(self):
        name = "inproc://corvane-monitor-%d" % next(self._monitors)
        sock = _transport.socket(_zmq.SUB)
        monitor = None
        try:
            sock.set_int(_zmq.RCVHWM, _QUEUE_LENGTHS[self.service])
            sock.set_int64(_zmq.MAXMSGSIZE, max_frame_bytes(self.service))
            sock.set_bytes(_zmq.SUBSCRIBE, b"")
            sock.monitor(name, _zmq.EVENT_DISCONNECTED)
            monitor = _transport.socket(_zmq.PAIR)
            monitor.set_int(_zmq.RCVHWM, 0)
            monitor.connect(name)
            sock.connect(self.address)
        except BaseException:
            if monitor is not None:
                _transport.release(monitor)
            _transport.release(sock)
            raise
        self.sock, self.monitor = sock, monitor

    def dropped(self):
        """Whether the connection was dropped since the last look."""
        if not self.monitor.readable():
            return False
        dropped = False
        while True:
            event = self.monitor.recv()
            if event is None:
                return dropped
            self.monitor.recv()  # the endpoint's address
            dropped = dropped or _struct.unpack_from("=H", event)[0] == _zmq.EVENT_DISCONNECTED

    def reopen(self):
        self.close()
        self._open()

    def close(self):
        for sock in (self.sock, self.monitor):
            if sock is not None:
                _transport.release(sock)
        self.sock = self.monitor = None


class SubMaster:
    """Subscriber that holds the newest message of each service it reads.

    Indexing gives the service's record: the newest received one, or a default record before
    the first message. A subscriber made with counted=False (a process's look at its own inputs)
    leaves the process's message counts (stats) to the others.
    """

    def __init__(self, services: Iterable[str], directory: str | None = None, counted: bool = True) -> None:
        directory = directory or endpoint_dir()
        self._counted = counted
        self.services: list[str] = []
        self._subs: dict[str, _Subscription] = {}
        self.data: dict[str, Struct] = {}
        self.updated = {}
        self.recv_time = {}
        self.recv_frame = {}
        self.logMonoTime = {}
        self.valid = {}
        self.frame = 0
        try:
            _ensure_dir(directory)
            for service in services:
                if service in self._subs:
                    continue
                self._subs[service] = _Subscription(service, endpoint(service, directory))
                self.services.append(service)
                self.data[service] = Struct(_struct_of(service))
                self.updated[service] = False
                self.recv_time[service] = 0.0
                self.recv_frame[service] = 0
                self.logMonoTime[service] = 0
                self.valid[service] = False
        except BaseException:
            self.close()
            raise

    def update(self, timeout_ms: float | None = 100) -> None:
        """Takes in what has arrived (at most a queue's length of each service, of which only
        the newest is decoded), waiting up to timeout_ms for the first message."""
        self.frame += 1
        for service in self.services:
            self.updated[service] = False
        if timeout_ms and timeout_ms > 0:
            _zmq.poll([sub.sock for sub in self._subs.values()], timeout_ms)
        for service, sub in self._subs.items():
            latest = None
            # At most a queue's worth: a flooding publisher refills it as fast as it drains,
            # and a call must end. What is left is newer still, for the next call.
            for _ in range(_QUEUE_LENGTHS[service]):
                raw = sub.sock.recv()
                if raw is None:
                    break
                latest = raw
            if sub.dropped():
                if self._counted:
                    _reconnected[service] += 1
                _log.warning(("dropped", service), "messaging: connection dropped, reconnecting", service=service)
                sub.reopen()
            if latest is None:
                continue
            try:
                event = decode(latest, service)
            except (ValueError, TypeError):
                if self._counted:
                    _rejected[service] += 1
                continue
            if self._counted:
                _received[service] += 1
            self.data[service] = getattr(event, service)
            self.updated[service] = True
            self.recv_time[service] = time.monotonic()
            self.recv_frame[service] = self.frame
            self.logMonoTime[service] = event.logMonoTime
            self.valid[service] = event.valid

    def alive(self, service: str, max_age_s: float | None = None) -> bool:
        """Whether a message of `service` arrived within max_age_s (default: five periods)."""
        if max_age_s is None:
            max_age_s = 5.0 / SERVICES[service][1]
        seen = self.recv_time[service]
        return seen > 0.0 and time.monotonic() - seen <= max_age_s

    def __getitem__(self, service: str) -> Struct:
        try:
            return self.data[service]
        except KeyError:
            raise KeyError("service %r is not subscribed" % (service,)) from None

    def __contains__(self, service: object) -> bool:
        return service in self.data

    def close(self) -> None:
        for sub in self._subs.values():
            sub.close()
        self._subs = {}
