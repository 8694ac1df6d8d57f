"""Frame limits: the largest frame of each service, what a subscriber's queue holds of it, and
the decoding of a frame within them.

Each service's frame limit is the largest frame a record within the schema's bounds can encode
to. A publisher refuses (logs and counts, never raises) a message over its bounds; a subscriber
refuses a larger frame before reading it, and a frame holding more values than its schema allows
before building them. Unknown fields are still tolerated, within a small allowance of values.
"""

from __future__ import annotations

import json
import math
import re

from corvane.plexan.records import FORMAT_VERSION, _INT_RANGES, Event, Struct, _dumps, _envelope, _struct_of
from corvane.plexan.schema import BOUNDS, FINITE_FIELDS, SERVICES, STRUCTS, list_element

__all__ = [
    "decode",
    "max_frame_bytes",
]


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

