"""Publish/subscribe messaging between processes.

Every service has one endpoint, a local ipc socket named after it in the endpoint directory
(CORVANE_MSG_DIR, default $XDG_RUNTIME_DIR/corvane-msg or /tmp/corvane-msg-<uid>), which must be
a folder of the user's own that no other user can enter (checked on the folder, not followed). A
PubMaster binds the endpoints of the services it publishes, a SubMaster connects to those it
reads. Messages are JSON documents of a typed record; both ends check every field against the
declared schema. Subscribers keep only the newest message of each service: a reader that falls
behind takes in the queued frames and decodes only the newest.

Each subscriber's queue, on either side, holds a bounded number of frames (QUEUE_BYTES over the
service's frame limit): a peer that stops reading costs its publisher bounded memory, and once
its queue is full the publisher drops the newer messages to it until it reads again. Queues are
not conflated: libzmq's conflating queue gives up a write that meets a read in progress, which
can hold a publisher's last message back until its next one.

Each service's frame limit is the largest frame a record within the schema's bounds can encode
to. A publisher refuses (logs and counts, never raises) a message over its bounds; a subscriber
refuses a larger frame before reading it, and a frame holding more values than its schema allows
before building them. Unknown fields are still tolerated, within a small allowance of values.

A publisher holds an flock on "<endpoint>.lock" for as long as it lives, so one publisher per
endpoint holds even when the socket file is deleted or two start at once.
"""

from __future__ import annotations

import array
import atexit
import fcntl
import itertools
import json
import math
import operator
import os
import re
import resource
import socket
import stat
import struct as _struct
import threading
import time
from collections import Counter, deque
from collections.abc import Iterable

from corvane.common.murkel import cloudlog
from corvane.plexan import _zmq
from corvane.plexan.schema import BOUNDS, FINITE_FIELDS, SERVICES, STRUCTS, list_element

__all__ = [
    "EndpointBusy",
    "Event",
    "PubMaster",
    "SERVICES",
    "Struct",
    "StructList",
    "SubMaster",
    "EndpointLost",
    "decode",
    "encode",
    "endpoint",
    "has_publisher",
    "endpoint_dir",
    "max_frame_bytes",
    "new_message",
    "raise_open_file_limit",
    "stats",
]

FORMAT_VERSION = 1
# What a builder may hold in memory; what goes on the wire is bounded by the schema.
MAX_LIST_LENGTH = 1_000_000
# sockaddr_un.sun_path holds 108 bytes including the terminating NUL.
_MAX_IPC_PATH = 107

_INT_RANGES = {"int32": (-(2**31), 2**31 - 1), "int64": (-(2**63), 2**63 - 1)}


# ---------------------------------------------------------------------------------------------
# Typed records


def _coerce(struct, field, type_name, value):
    # An exact float or bool stored as it is: what the checks below give it, without them.
    kind = type(value)
    if (kind is float and type_name == "float64") or (kind is bool and type_name == "bool"):
        return value
    return _coerce_checked(struct, field, type_name, value)


def _coerce_checked(struct, field, type_name, value):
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
        if not isinstance(value, str):
            raise TypeError("%s: expected text (str), got %s" % (where, type(value).__name__))
        limit = BOUNDS[struct][field]
        if len(value) > limit:
            raise ValueError("%s: text of %d characters is longer than the %d allowed" % (where, len(value), limit))
        return str(value)
    raise TypeError("%s: a list field is made with init(%r, n), not assigned" % (where, field))


_DEFAULTS = {"bool": False, "int32": 0, "int64": 0, "float64": 0.0, "text": ""}

# struct name -> {field name: type name}, in declaration order
_FIELDS = {name: dict(fields) for name, fields in STRUCTS.items()}


def _template(fields):
    """A new record's values in declaration order (None where a list goes), and its list fields."""
    values = {}
    lists = []
    for name, type_name in fields.items():
        element = list_element(type_name)
        values[name] = None if element else _DEFAULTS[type_name]
        if element:
            lists.append((name, element))
    return values, tuple(lists)


_TEMPLATES = {name: _template(fields) for name, fields in _FIELDS.items()}


class Struct:
    """A record of one schema struct. Fields are read and assigned as attributes."""

    __slots__ = ("_struct", "_values", "_frozen")

    def __init__(self, struct):
        template = _TEMPLATES.get(struct)
        if template is None:
            raise ValueError("unknown struct %r" % (struct,))
        values, lists = template
        values = values.copy()
        for name, element in lists:
            values[name] = StructList(element, 0)
        _set_struct(self, struct)
        _set_values(self, values)
        _set_frozen(self, False)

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
        struct = self._struct
        type_name = _FIELDS[struct].get(name)
        if type_name is None:
            raise AttributeError("%s has no field %r" % (struct, name))
        if self._frozen:
            raise AttributeError("%s is a received message and cannot be changed" % struct)
        kind = type(value)
        if (kind is float and type_name == "float64") or (kind is bool and type_name == "bool"):
            self._values[name] = value
        else:
            self._values[name] = _coerce_checked(struct, name, type_name, value)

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
                if type_name == "float64" and value.__class__ is str and value in NON_FINITE:
                    value = NON_FINITE[value]
                rec._values[name] = _coerce(struct, name, type_name, value)
                continue
            if not isinstance(value, list):
                raise TypeError("%s.%s: expected a list, got %s" % (struct, name, type(value).__name__))
            if len(value) > BOUNDS[struct][name]:
                raise ValueError("%s.%s: list of %d entries is longer than the %d allowed"
                                 % (struct, name, len(value), BOUNDS[struct][name]))
            packed = _packed_from_json(_PACKED_FIELDS[element], value) if element in _PACKED_FIELDS else None
            if packed is not None:
                rec._values[name] = StructList._from_packed(element, packed, frozen)
                continue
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


# The slots' own setters: what object.__setattr__ reaches for them, without the look-up.
_set_struct = Struct._struct.__set__
_set_values = Struct._values.__set__
_set_frozen = Struct._frozen.__set__
_values_of = operator.attrgetter("_values")


def _new_records(struct, count):
    """`count` new records of `struct`, as Struct(struct) makes each."""
    values, lists = _TEMPLATES[struct]
    if lists:
        return [Struct(struct) for _ in range(count)]
    return _flat_records(struct, map(dict.copy, itertools.repeat(values, count)), count)


def _flat_records(struct, values, count, frozen=False):
    """`count` records of `struct`, which has no list fields, holding the dicts of `values`; made
    and filled by C-level loops."""
    records = list(map(object.__new__, itertools.repeat(Struct, count)))
    _drain(map(_set_struct, records, itertools.repeat(struct)))
    _drain(map(_set_values, records, values))
    _drain(map(_set_frozen, records, itertools.repeat(frozen)))
    return records


def _drain(iterator):
    """Runs `iterator` to its end at C level."""
    deque(iterator, maxlen=0)


# Structs whose fields are all float64 (route points), with their field names. A list of them
# made by init keeps its values packed in one array of doubles, entry after entry, each in
# declaration order, and makes its records only when an entry is first handed out: a list
# filled whole by fill_packed and then encoded never makes one.
_PACKED_FIELDS = {name: tuple(fields) for name, fields in _FIELDS.items()
                  if fields and all(t == "float64" for t in fields.values())}


def _packed_dicts(fields, packed):
    """The records' values of a packed list, one dict per entry, in declaration order."""
    rows = zip(*[iter(packed)] * len(fields))
    return map(dict, map(zip, itertools.repeat(fields), rows))


_ONLY_DICTS = frozenset((dict,))
_ONLY_FLOATS = frozenset((float,))


def _packed_from_json(fields, entries):
    """The values of decoded JSON objects `entries` as a packed list holds them, when each is an
    object whose fields present are exact floats; else None, and the entries are read one by
    one. Those are the values from_dict gives: a missing field is 0.0, an unknown one ignored."""
    if entries and frozenset(map(type, entries)) != _ONLY_DICTS:
        return None
    columns = [list(map(dict.get, entries, itertools.repeat(name), itertools.repeat(0.0))) for name in fields]
    if not frozenset(map(type, itertools.chain.from_iterable(columns))) <= _ONLY_FLOATS:
        return None
    return array.array("d", itertools.chain.from_iterable(zip(*columns)))


class StructList:
    """Fixed-length list of records, as made by Struct.init."""

    # _items: the records, or None until an entry is first handed out; until then _packed holds
    # the values, or is None while every entry has its default values. _frozen: a received list,
    # whose records are frozen.
    __slots__ = ("_element", "_items", "_packed", "_size", "_frozen")

    def __init__(self, element, size):
        self._element = element
        self._size = size
        self._items = None if element in _PACKED_FIELDS else _new_records(element, size)
        self._packed = None
        self._frozen = False

    @classmethod
    def from_items(cls, element, items, frozen=False):
        lst = cls(element, 0)
        lst._items = items
        lst._size = len(items)
        lst._frozen = frozen
        return lst

    @classmethod
    def _from_packed(cls, element, packed, frozen):
        lst = cls(element, 0)
        lst._packed = packed
        lst._size = len(packed) // len(_PACKED_FIELDS[element])
        lst._frozen = frozen
        return lst

    @property
    def packed_fields(self):
        """The entries' field names when they are all float64 (what fill_packed fills), else None."""
        return _PACKED_FIELDS.get(self._element)

    def fill_packed(self, values):
        """Sets every field of every entry from `values`, an array('d') holding the entries'
        values one entry after the other, each in the order of packed_fields."""
        fields = _PACKED_FIELDS.get(self._element)
        if fields is None:
            raise TypeError("entries of a %s list are filled field by field" % self._element)
        if self._frozen:
            raise AttributeError("%s list of a received message cannot be changed" % self._element)
        if not isinstance(values, array.array) or values.typecode != "d":
            raise TypeError("%s list: fill_packed takes an array('d'), got %s" % (self._element, type(values).__name__))
        if len(values) != self._size * len(fields):
            raise ValueError("%s list: %d values for %d entries of %d fields"
                             % (self._element, len(values), self._size, len(fields)))
        if self._items is None:
            self._packed = array.array("d", values)
            return
        # Entries already handed out: each field set as an assignment sets it.
        for record, row in zip(self._items, zip(*[iter(values)] * len(fields))):
            for name, value in zip(fields, row):
                setattr(record, name, value)

    def _records(self):
        items = self._items
        if items is None:
            if self._packed is None:
                items = _new_records(self._element, self._size)
            else:
                values = _packed_dicts(_PACKED_FIELDS[self._element], self._packed)
                items = _flat_records(self._element, values, self._size, self._frozen)
            self._items = items
            self._packed = None
        return items

    def __len__(self):
        return self._size

    def __getitem__(self, index):
        if isinstance(index, slice):
            return [item for item in self._records()[index]]
        return self._records()[index]

    def __iter__(self):
        return iter(self._records())

    def __setitem__(self, index, value):
        raise TypeError("entries of a %s list are filled field by field" % self._element)

    def to_list(self):
        if self._items is None:
            if self._packed is None:
                return list(map(dict.copy, itertools.repeat(_TEMPLATES[self._element][0], self._size)))
            return list(_packed_dicts(_PACKED_FIELDS[self._element], self._packed))
        if _TEMPLATES[self._element][1]:
            return [item.to_dict() for item in self._items]
        # Records without list fields: to_dict() is a copy of their values.
        return list(map(dict, map(_values_of, self._items)))

    def __eq__(self, other):
        if isinstance(other, StructList):
            return self._element == other._element and self._records() == other._records()
        return NotImplemented

    __hash__ = None

    def __repr__(self):
        return "<List(%s) of %d>" % (self._element, self._size)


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


def new_message(service: str, **fields: object) -> Event:
    """A new message of `service`; keyword arguments are assigned to its record."""
    event = Event(service)
    record = getattr(event, service)
    for name, value in fields.items():
        setattr(record, name, value)
    return event


def _envelope(service, log_mono_time, valid, data):
    return {"v": FORMAT_VERSION, "service": service, "logMonoTime": log_mono_time, "valid": valid, "data": data}


def _dumps(doc):
    return json.dumps(doc, separators=(",", ":"))


# JSON has no number for these: a float64 that is not finite goes as one of these strings,
# which every JSON reader takes, and decode turns back into the float.
NON_FINITE = {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}


def _non_finite_as_text(value):
    if isinstance(value, float):
        return value if math.isfinite(value) else ("NaN" if value != value else ("Infinity" if value > 0 else "-Infinity"))
    if isinstance(value, dict):
        return {k: _non_finite_as_text(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_non_finite_as_text(v) for v in value]
    return value


_strict_text = json.JSONEncoder(separators=(",", ":"), allow_nan=False).encode


def _wire_text(value):
    """The JSON text of `value`, a float that is not finite written as its string."""
    try:
        return _strict_text(value)
    except ValueError:  # a float that is not finite, seldom: only then the walk
        return _dumps(_non_finite_as_text(value))


def encode(event):
    """The envelope holding the record's to_dict() as JSON text (_wire_text), as UTF-8. Written
    field by field, each as _wire_text writes it alone, so that a list of flat records holding
    the same values as the last one encoded reuses that one's text."""
    service = event.which()
    record = getattr(event, service)
    envelope = _wire_text(_envelope(service, event.logMonoTime, bool(event.valid), {}))
    # The record goes last, where the empty one's "{}" stands before the closing brace.
    return (envelope[:-3] + _record_text(record) + "}").encode("utf-8")


def _record_text(record):
    """_wire_text(record.to_dict()), value by value in the same order and separators."""
    parts = []
    for name, value in record._values.items():
        text = _list_text(value) if isinstance(value, StructList) else _wire_text(value)
        parts.append(_dumps(name) + ":" + text)
    return "{" + ",".join(parts) + "}"


# Per struct of records whose fields are all float64 (route points): the values of the last list
# encoded, as doubles, and its text. The doubles keep 0.0 and -0.0 (equal, but written apart)
# and NaNs of every payload apart, so equal bytes mean an equal text.
_last_list_texts = {}


def _list_text(items):
    element = items._element
    if element not in _PACKED_FIELDS:
        return _wire_text(items.to_list())
    if items._items is None:
        # Default values are 0.0, whose bits are all zero.
        packed = items._packed
        key = packed.tobytes() if packed is not None else bytes(8 * len(_PACKED_FIELDS[element]) * len(items))
    else:
        # Every value of such a record is an exact float (the fields coerce), each record holds
        # every field, in declaration order.
        key = array.array("d", itertools.chain.from_iterable(map(dict.values, map(_values_of, items._items)))).tobytes()
    last = _last_list_texts.get(element)
    if last is not None and last[0] == key:
        return last[1]
    text = _wire_text(items.to_list())
    _last_list_texts[element] = (key, text)
    return text


# ---------------------------------------------------------------------------------------------
# Frame limits


class _Shape(tuple):
    """Size of a JSON text: bytes, containers ({ and [) and separators (, and :) outside strings.

    json.loads makes at most one object per container, separator and the one top value, so
    the last two bound the work of parsing whatever the bytes hold.
    """

    __slots__ = ()

    def __new__(cls, size, containers, separators):
        return tuple.__new__(cls, (size, containers, separators))

    def __add__(self, other):
        return _Shape(*(a + b for a, b in zip(self, other)))

    def __sub__(self, other):
        return _Shape(*(a - b for a, b in zip(self, other)))

    def times(self, n):
        return _Shape(*(a * n for a in self))


_STRING = re.compile(r'"[^"\\]*(?:\\.[^"\\]*)*"')


def _structure(text):
    """The containers and separators of a JSON text, outside its strings."""
    # Without escapes every other quote opens a string, and splitting finds them faster.
    bare = "".join(text.split('"')[::2]) if "\\" not in text else _STRING.sub("", text)
    return bare.count("{") + bare.count("["), bare.count(",") + bare.count(":")


def _shape_of(text):
    return _Shape(len(text.encode("utf-8")), *_structure(text))


def _check_structure(text, limit):
    # Counting in the whole text is an upper bound, and almost always enough.
    if text.count("{") + text.count("[") <= limit[1] and text.count(",") + text.count(":") <= limit[2]:
        return
    containers, separators = _structure(text)
    if containers > limit[1] or separators > limit[2]:
        raise ValueError("frame holds %d containers and %d separators, more than its schema allows (%d and %d)"
                         % (containers, separators, limit[1], limit[2]))


# The longest text each scalar encodes to. A character of a text takes at most 12 bytes, as a
# surrogate pair of escapes.
_WORST_SCALAR = {
    "bool": _shape_of(_dumps(False)),
    "int32": _shape_of(_dumps(_INT_RANGES["int32"][0])),
    "int64": _shape_of(_dumps(_INT_RANGES["int64"][0])),
    "float64": max((_shape_of(_dumps(x)) for x in (-2.2250738585072014e-308, float("-inf"), float("nan")))),
}
_WORST_CHAR_BYTES = len(_dumps("\U0001f600")) - 2
_EMPTY_LIST = _shape_of("[]")
_EMPTY_OBJECT = _shape_of("{}")
_COMMA = _shape_of(",")


def _worst_list(element, n):
    if n == 0:
        return _EMPTY_LIST
    return _EMPTY_LIST + _worst_struct(element).times(n) + _COMMA.times(n - 1)


def _worst_struct(struct):
    total = _EMPTY_OBJECT
    for i, (name, type_name) in enumerate(STRUCTS[struct]):
        total += _shape_of(("," if i else "") + _dumps(name) + ":")
        element = list_element(type_name)
        if element is not None:
            total += _worst_list(element, BOUNDS[struct][name])
        elif type_name == "text":
            total += _Shape(2 + _WORST_CHAR_BYTES * BOUNDS[struct][name], 0, 0)
        else:
            total += _WORST_SCALAR[type_name]
    return total


# Unknown fields a newer publisher may add: this many more values than the schema has.
UNKNOWN_VALUES_ALLOWANCE = 64


def _frame_limit(service):
    struct = _struct_of(service)
    envelope = _shape_of(_dumps(_envelope(service, _INT_RANGES["int64"][0], False, {})))
    worst = envelope - _EMPTY_OBJECT + _worst_struct(struct)
    return _Shape(worst[0], worst[1] + UNKNOWN_VALUES_ALLOWANCE, worst[2] + UNKNOWN_VALUES_ALLOWANCE)


_FRAME_LIMITS = {service: _frame_limit(service) for service in SERVICES}
_LARGEST_FRAME = _Shape(*(max(column) for column in zip(*_FRAME_LIMITS.values())))


# Memory a subscriber's queue may hold on each side, in frames of the service's limit.
QUEUE_BYTES = 16 << 20
_QUEUE_FRAMES = (8, 1000)
_QUEUE_LENGTHS = {service: max(_QUEUE_FRAMES[0], min(_QUEUE_FRAMES[1], QUEUE_BYTES // limit[0]))
                  for service, limit in _FRAME_LIMITS.items()}


def queue_length(service):
    """How many frames of `service` a subscriber's queue holds, on each side."""
    _struct_of(service)
    return _QUEUE_LENGTHS[service]


def max_frame_bytes(service):
    """The largest frame of `service`: what its largest record within the schema encodes to."""
    _struct_of(service)
    return _FRAME_LIMITS[service][0]


def _over_bounds(struct, record):
    """Why `record` cannot go on the wire (a list longer than its bound, a distance that is not
    finite), else None."""
    for name in FINITE_FIELDS.get(struct, ()):
        value = record._values[name]
        if not math.isfinite(value):
            return "%s.%s is %r, not a distance" % (struct, name, value)
    for name, type_name in STRUCTS[struct]:
        element = list_element(type_name)
        if element is None:
            continue
        items = record._values[name]
        if len(items) > BOUNDS[struct][name]:
            return "%s.%s has %d entries, more than the %d allowed" % (struct, name, len(items), BOUNDS[struct][name])
        if _HAS_LISTS[element]:
            for item in items:
                reason = _over_bounds(element, item)
                if reason:
                    return reason
    return None


_HAS_LISTS = {struct: any(list_element(t) for _, t in fields) for struct, fields in STRUCTS.items()}


def decode(data, service=None):
    """Parses one message; raises ValueError or TypeError for anything not of the schema.

    A frame larger than its service allows, or holding more values, is refused unparsed.
    """
    limit = _FRAME_LIMITS[service] if service is not None else _LARGEST_FRAME
    if len(data) > limit[0]:
        raise ValueError("frame of %d bytes is over the %d-byte limit" % (len(data), limit[0]))
    text = bytes(data).decode("utf-8")
    _check_structure(text, limit)
    try:
        doc = json.loads(text)
    except RecursionError:
        raise ValueError("message nested too deeply") from None
    if not isinstance(doc, dict) or doc.get("v") != FORMAT_VERSION:
        raise ValueError("not a message of format %d" % FORMAT_VERSION)
    name = doc.get("service")
    if service is not None and name != service:
        raise ValueError("message of %r on the endpoint of %r" % (name, service))
    struct = _struct_of(name)
    if service is None:
        if len(data) > _FRAME_LIMITS[name][0]:
            raise ValueError("frame of %d bytes is over the %d-byte limit of %s" % (len(data), _FRAME_LIMITS[name][0], name))
        _check_structure(text, _FRAME_LIMITS[name])
    mono = doc.get("logMonoTime", 0)
    if isinstance(mono, bool) or not isinstance(mono, int):
        raise TypeError("logMonoTime must be an int")
    low, high = _INT_RANGES["int64"]
    if not low <= mono <= high:
        raise ValueError("logMonoTime is out of range for int64")
    valid = doc.get("valid", True)
    if not isinstance(valid, bool):
        raise TypeError("valid must be a bool")
    record = Struct.from_dict(struct, doc.get("data", {}), frozen=True)
    for field in FINITE_FIELDS.get(struct, ()):
        if not math.isfinite(record._values[field]):
            raise ValueError("%s.%s: %r is not a distance" % (struct, field, record._values[field]))
    return Event(name, record, mono, valid)


# ---------------------------------------------------------------------------------------------
# Transport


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

_sent = Counter()
_received = Counter()
_rejected = Counter()
_refused = Counter()
_reconnected = Counter()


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

    def _changing(self):
        """Waits for the round to end; the caller holds the condition."""
        self._waiting += 1
        try:
            if self._wake is not None:
                self._wake[1].send(b"")
            while self._busy:
                self._cond.wait()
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
                self._thread = threading.Thread(target=self._run, name="corvane-messaging-guard", daemon=True)
                self._thread.start()
            self._cond.notify_all()

    def remove(self, ep):
        with self._cond:
            if ep not in self._endpoints:
                return
            self._changing()
            self._endpoints.remove(ep)
            self._cond.notify_all()

    def stop(self):
        """Ends the thread (at exit, before the sockets close)."""
        with self._cond:
            self._changing()
            self._endpoints = []
            self._cond.notify_all()
        thread = self._thread
        if thread is not None and thread is not threading.current_thread():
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
