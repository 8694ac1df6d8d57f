"""Publish/subscribe messaging between processes.

Every service has one endpoint, a local ipc socket named after it in the endpoint directory
(CORVANE_MSG_DIR, default $XDG_RUNTIME_DIR/corvane-msg or /tmp/corvane-msg-<uid>). A
PubMaster binds the endpoints of the services it publishes, a SubMaster connects to those it
reads. Messages are JSON documents of a typed record; both ends check every field against the
declared schema. Subscribers keep only the newest message of each service: a reader that falls
behind skips ahead instead of working through a backlog.
"""

import atexit
import json
import operator
import os
import socket
import threading
import time
from collections import Counter

from corvane.plexan import _zmq
from corvane.plexan.schema import SERVICES, STRUCTS, list_element

__all__ = [
    "Event",
    "PubMaster",
    "SERVICES",
    "Struct",
    "StructList",
    "SubMaster",
    "decode",
    "encode",
    "endpoint",
    "endpoint_dir",
    "new_message",
    "stats",
]

FORMAT_VERSION = 1
MAX_MESSAGE_BYTES = 64 * 1024 * 1024
MAX_LIST_LENGTH = 1_000_000
# sockaddr_un.sun_path holds 108 bytes including the terminating NUL.
_MAX_IPC_PATH = 107

_INT_RANGES = {"int32": (-(2**31), 2**31 - 1), "int64": (-(2**63), 2**63 - 1)}


# ---------------------------------------------------------------------------------------------
# Typed records


def _coerce(struct, field, type_name, value):
    where = "%s.%s" % (struct, field)
    if type_name == "float64":
        if isinstance(value, float):
            return float(value)
        if isinstance(value, int) and not isinstance(value, bool):
            try:
                return float(value)
            except OverflowError:
                raise ValueError("%s: integer %d does not fit a float64" % (where, value)) from None
        raise TypeError("%s: expected float64, got %s" % (where, type(value).__name__))
    if type_name == "bool":
        if value is True or value is False:
            return value
        raise TypeError("%s: expected bool, got %s" % (where, type(value).__name__))
    if type_name in _INT_RANGES:
        if isinstance(value, bool) or isinstance(value, float) or not hasattr(type(value), "__index__"):
            raise TypeError("%s: expected %s, got %s" % (where, type_name, type(value).__name__))
        number = operator.index(value)
        low, high = _INT_RANGES[type_name]
        if not low <= number <= high:
            raise ValueError("%s: %d is out of range for %s" % (where, number, type_name))
        return number
    if type_name == "text":
        if isinstance(value, str):
            return str(value)
        raise TypeError("%s: expected text (str), got %s" % (where, type(value).__name__))
    raise TypeError("%s: a list field is made with init(%r, n), not assigned" % (where, field))


_DEFAULTS = {"bool": False, "int32": 0, "int64": 0, "float64": 0.0, "text": ""}

# struct name -> {field name: type name}, in declaration order
_FIELDS = {name: dict(fields) for name, fields in STRUCTS.items()}


class Struct:
    """A record of one schema struct. Fields are read and assigned as attributes."""

    __slots__ = ("_struct", "_values", "_frozen")

    def __init__(self, struct):
        if struct not in _FIELDS:
            raise ValueError("unknown struct %r" % (struct,))
        values = {}
        for name, type_name in _FIELDS[struct].items():
            element = list_element(type_name)
            values[name] = StructList(element, 0) if element else _DEFAULTS[type_name]
        object.__setattr__(self, "_struct", struct)
        object.__setattr__(self, "_values", values)
        object.__setattr__(self, "_frozen", False)

    @property
    def schema_name(self):
        return self._struct

    def __getattr__(self, name):
        if name.startswith("_"):
            # Not a field; also keeps copy and pickle away from half-built instances.
            raise AttributeError(name)
        try:
            return self._values[name]
        except KeyError:
            raise AttributeError("%s has no field %r" % (self._struct, name)) from None

    def __setattr__(self, name, value):
        fields = _FIELDS[self._struct]
        if name not in fields:
            raise AttributeError("%s has no field %r" % (self._struct, name))
        if self._frozen:
            raise AttributeError("%s is a received message and cannot be changed" % self._struct)
        self._values[name] = _coerce(self._struct, name, fields[name], value)

    def init(self, name, size):
        """Makes the list field `name` a list of `size` default entries and returns it."""
        if self._frozen:
            raise AttributeError("%s is a received message and cannot be changed" % self._struct)
        type_name = _FIELDS[self._struct].get(name)
        if type_name is None:
            raise AttributeError("%s has no field %r" % (self._struct, name))
        element = list_element(type_name)
        if element is None:
            raise TypeError("%s.%s is not a list field" % (self._struct, name))
        if isinstance(size, bool) or not hasattr(type(size), "__index__"):
            raise TypeError("%s.%s: list size must be an int, got %s" % (self._struct, name, type(size).__name__))
        size = operator.index(size)
        if not 0 <= size <= MAX_LIST_LENGTH:
            raise ValueError("%s.%s: list size %d is outside 0..%d" % (self._struct, name, size, MAX_LIST_LENGTH))
        lst = StructList(element, size)
        self._values[name] = lst
        return lst

    def to_dict(self):
        out = {}
        for name, value in self._values.items():
            out[name] = value.to_list() if isinstance(value, StructList) else value
        return out

    @classmethod
    def from_dict(cls, struct, data, frozen=False):
        """Builds a record from decoded JSON; unknown keys are ignored, known ones type-checked."""
        if not isinstance(data, dict):
            raise TypeError("%s: expected an object, got %s" % (struct, type(data).__name__))
        rec = cls(struct)
        fields = _FIELDS[struct]
        for name, type_name in fields.items():
            if name not in data:
                continue
            value = data[name]
            element = list_element(type_name)
            if element is None:
                rec._values[name] = _coerce(struct, name, type_name, value)
                continue
            if not isinstance(value, list):
                raise TypeError("%s.%s: expected a list, got %s" % (struct, name, type(value).__name__))
            if len(value) > MAX_LIST_LENGTH:
                raise ValueError("%s.%s: list too long" % (struct, name))
            rec._values[name] = StructList.from_items(element, [cls.from_dict(element, v, frozen) for v in value], frozen)
        if frozen:
            object.__setattr__(rec, "_frozen", True)
        return rec

    def __reduce__(self):
        return (Struct.from_dict, (self._struct, self.to_dict(), self._frozen))

    def __eq__(self, other):
        if not isinstance(other, Struct):
            return NotImplemented
        return self._struct == other._struct and self.to_dict() == other.to_dict()

    __hash__ = None

    def __repr__(self):
        return "<%s %s>" % (self._struct, json.dumps(self.to_dict(), separators=(",", ":")))


class StructList:
    """Fixed-length list of records, as made by Struct.init."""

    __slots__ = ("_element", "_items")

    def __init__(self, element, size):
        self._element = element
        self._items = [Struct(element) for _ in range(size)]

    @classmethod
    def from_items(cls, element, items, frozen=False):
        lst = cls(element, 0)
        lst._items = items
        return lst

    def __len__(self):
        return len(self._items)

    def __getitem__(self, index):
        if isinstance(index, slice):
            return [item for item in self._items[index]]
        return self._items[index]

    def __iter__(self):
        return iter(self._items)

    def __setitem__(self, index, value):
        raise TypeError("entries of a %s list are filled field by field" % self._element)

    def to_list(self):
        return [item.to_dict() for item in self._items]

    def __eq__(self, other):
        if isinstance(other, StructList):
            return self._element == other._element and self._items == other._items
        return NotImplemented

    __hash__ = None

    def __repr__(self):
        return "<List(%s) of %d>" % (self._element, len(self._items))


class Event:
    """One message: the envelope (service, time, validity) and the service's record."""

    __slots__ = ("_service", "_record", "logMonoTime", "valid")

    def __init__(self, service, record=None, log_mono_time=None, valid=True):
        struct = _struct_of(service)
        self._service = service
        self._record = record if record is not None else Struct(struct)
        self.logMonoTime = time.monotonic_ns() if log_mono_time is None else log_mono_time
        self.valid = valid

    def which(self):
        return self._service

    def __getattr__(self, name):
        # Only reached for names that are not slots: the service's record.
        if name.startswith("_"):
            raise AttributeError(name)
        if name == self._service:
            return self._record
        raise AttributeError("message of %s has no member %r" % (self._service, name))

    def to_bytes(self):
        return encode(self)

    def __repr__(self):
        return "<Event %s %r>" % (self._service, self._record)


def _struct_of(service):
    try:
        return SERVICES[service][0]
    except (KeyError, TypeError):
        raise ValueError("unknown service %r (known: %s)" % (service, ", ".join(sorted(SERVICES)))) from None


def new_message(service, **fields):
    """A new message of `service`; keyword arguments are assigned to its record."""
    event = Event(service)
    record = getattr(event, service)
    for name, value in fields.items():
        setattr(record, name, value)
    return event


def encode(event):
    doc = {
        "v": FORMAT_VERSION,
        "service": event.which(),
        "logMonoTime": event.logMonoTime,
        "valid": bool(event.valid),
        "data": getattr(event, event.which()).to_dict(),
    }
    return json.dumps(doc, separators=(",", ":")).encode("utf-8")


def decode(data, service=None):
    """Parses one message; raises ValueError or TypeError for anything not of the schema."""
    if len(data) > MAX_MESSAGE_BYTES:
        raise ValueError("message too large")
    try:
        doc = json.loads(data)
    except RecursionError:
        raise ValueError("message nested too deeply") from None
    if not isinstance(doc, dict) or doc.get("v") != FORMAT_VERSION:
        raise ValueError("not a message of format %d" % FORMAT_VERSION)
    name = doc.get("service")
    if service is not None and name != service:
        raise ValueError("message of %r on the endpoint of %r" % (name, service))
    struct = _struct_of(name)
    mono = doc.get("logMonoTime", 0)
    if isinstance(mono, bool) or not isinstance(mono, int):
        raise TypeError("logMonoTime must be an int")
    valid = doc.get("valid", True)
    if not isinstance(valid, bool):
        raise TypeError("valid must be a bool")
    record = Struct.from_dict(struct, doc.get("data", {}), frozen=True)
    return Event(name, record, mono, valid)


# ---------------------------------------------------------------------------------------------
# Transport


def endpoint_dir():
    configured = os.environ.get("CORVANE_MSG_DIR")
    if configured:
        return os.path.abspath(configured)
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    if runtime and os.path.isdir(runtime):
        return os.path.join(runtime, "corvane-msg")
    return "/tmp/corvane-msg-%d" % os.getuid()


def _ensure_dir(path):
    os.makedirs(path, mode=0o700, exist_ok=True)
    st = os.stat(path)
    if st.st_uid != os.getuid():
        raise PermissionError("endpoint directory %s belongs to another user" % path)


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
        with self._lock:
            if self._ctx is None or self._pid != os.getpid():
                return
            for sock in self._sockets:
                sock.close()
            self._sockets = []
            self._ctx.term()
            self._ctx = None


_transport = _Transport()

_sent = Counter()
_received = Counter()
_rejected = Counter()


def stats():
    """Per-process message counts: sent and received per service, and rejected messages."""
    return {"sent": dict(_sent), "received": dict(_received), "rejected": dict(_rejected)}


def _claim(address, service):
    """Refuses an endpoint that a live publisher still holds.

    Binding would silently take the endpoint over (libzmq unlinks the old socket file), which
    cuts every later subscriber off from the running publisher.
    """
    path = address[len("ipc://"):]
    # A publisher closed a moment ago may still be listening: its socket closes asynchronously.
    for attempt in range(10):
        if not os.path.exists(path):
            return
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            probe.settimeout(1.0)
            probe.connect(path)
        except OSError:
            return  # left behind by a publisher that has gone
        finally:
            probe.close()
        time.sleep(0.05)
    raise RuntimeError("service %r already has a publisher on %s" % (service, path))


class PubMaster:
    """Publisher of one or more services. Each service has at most one publisher at a time."""

    def __init__(self, services, directory=None):
        directory = directory or endpoint_dir()
        self._sockets = {}
        try:
            _ensure_dir(directory)
            for service in services:
                if service in self._sockets:
                    continue
                address = endpoint(service, directory)
                _claim(address, service)
                sock = _transport.socket(_zmq.PUB)
                self._sockets[service] = sock
                # Keep only the newest message per subscriber queued, so a burst can never
                # crowd out the latest state.
                sock.set_int(_zmq.CONFLATE, 1)
                sock.bind(address)
        except BaseException:
            self.close()
            raise

    def send(self, service, dat):
        sock = self._sockets.get(service)
        if sock is None:
            raise KeyError("service %r is not published by this PubMaster" % (service,))
        if isinstance(dat, Event):
            if dat.which() != service:
                raise ValueError("message of %r sent as %r" % (dat.which(), service))
            data = encode(dat)
        elif isinstance(dat, (bytes, bytearray, memoryview)):
            data = bytes(dat)
        else:
            raise TypeError("send expects a message from new_message or its bytes, got %s" % type(dat).__name__)
        if sock.send(data):
            _sent[service] += 1

    def close(self):
        for sock in self._sockets.values():
            _transport.release(sock)
        self._sockets = {}


class SubMaster:
    """Subscriber that holds the newest message of each service it reads.

    Indexing gives the service's record: the newest received one, or a default record before
    the first message.
    """

    def __init__(self, services, directory=None):
        directory = directory or endpoint_dir()
        self.services = []
        self._sockets = {}
        self.data = {}
        self.updated = {}
        self.recv_time = {}
        self.recv_frame = {}
        self.logMonoTime = {}
        self.valid = {}
        self.frame = 0
        try:
            _ensure_dir(directory)
            for service in services:
                if service in self._sockets:
                    continue
                address = endpoint(service, directory)
                sock = _transport.socket(_zmq.SUB)
                self._sockets[service] = sock
                sock.set_int(_zmq.CONFLATE, 1)
                sock.set_int64(_zmq.MAXMSGSIZE, MAX_MESSAGE_BYTES)
                sock.set_bytes(_zmq.SUBSCRIBE, b"")
                sock.connect(address)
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

    def update(self, timeout_ms=100):
        """Takes in whatever has arrived, waiting up to timeout_ms for the first message."""
        self.frame += 1
        for service in self.services:
            self.updated[service] = False
        sockets = list(self._sockets.values())
        if timeout_ms and timeout_ms > 0:
            _zmq.poll(sockets, timeout_ms)
        for service, sock in self._sockets.items():
            latest = None
            while True:
                raw = sock.recv()
                if raw is None:
                    break
                latest = raw
            if latest is None:
                continue
            try:
                event = decode(latest, service)
            except (ValueError, TypeError):
                _rejected[service] += 1
                continue
            _received[service] += 1
            self.data[service] = getattr(event, service)
            self.updated[service] = True
            self.recv_time[service] = time.monotonic()
            self.recv_frame[service] = self.frame
            self.logMonoTime[service] = event.logMonoTime
            self.valid[service] = event.valid

    def alive(self, service, max_age_s=None):
        """Whether a message of `service` arrived within max_age_s (default: five periods)."""
        if max_age_s is None:
            max_age_s = 5.0 / SERVICES[service][1]
        seen = self.recv_time[service]
        return seen > 0.0 and time.monotonic() - seen <= max_age_s

    def __getitem__(self, service):
        try:
            return self.data[service]
        except KeyError:
            raise KeyError("service %r is not subscribed" % (service,)) from None

    def __contains__(self, service):
        return service in self.data

    def close(self):
        for sock in self._sockets.values():
            _transport.release(sock)
        self._sockets = {}
