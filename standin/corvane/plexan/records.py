"""Typed records: the messages' structs with their fields checked against the schema, and their
encoding as JSON documents.

A float64 that is not finite goes on the wire as one of the strings of NON_FINITE. A list of
records whose fields are all float64 (route points) keeps its values packed in one array of
doubles until an entry is handed out (StructList.fill_packed).
"""

from __future__ import annotations

import array
import itertools
import json
import math
import operator
import time
from collections import deque

from corvane.plexan.schema import BOUNDS, SERVICES, STRUCTS, list_element

__all__ = [
    "Event",
    "SERVICES",
    "Struct",
    "StructList",
    "encode",
    "new_message",
]

FORMAT_VERSION = 1
# What a builder may hold in memory; what goes on the wire is bounded by the schema.
MAX_LIST_LENGTH = 1_000_000

_INT_RANGES = {"int32": (-(2**31), 2**31 - 1), "int64": (-(2**63), 2**63 - 1)}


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

    # With __eq__ and no __hash__ of its own, a record is unhashable, as a mutable value is.

    def __repr__(self):
        return "<%s %s>" % (self._struct, json.dumps(self.to_dict(), separators=(",", ":")))


# The slots' own setters: what object.__setattr__ reaches for them, without the look-up.
_set_struct = Struct.__dict__["_struct"].__set__
_set_values = Struct.__dict__["_values"].__set__
_set_frozen = Struct.__dict__["_frozen"].__set__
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

    # Unhashable, as a record is.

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
_last_list_texts: dict[str, tuple[bytes, str]] = {}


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

