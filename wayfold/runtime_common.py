"""Navigation runtime helpers shared by the wayfold services.

Everything here takes input from outside the process (settings written by other programs,
messages from receivers), so every helper gives its default for input it cannot use instead
of raising.
"""

from __future__ import annotations

import array
import itertools
import json
import math
import os
import re
import reprlib
import sys
import threading
from collections import OrderedDict, namedtuple

# For type checkers only: importing typing would cost every service's start-up.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterable, Iterator
    from typing import Any, Protocol, TypeGuard

    class SettingsReader(Protocol):
        """What the helpers read settings through: the host's Params."""

        def get(self, key: str) -> bytes | str | None: ...

        def get_bool(self, key: str, default: bool = False) -> bool: ...

    class RoutePointLike(Protocol):
        latitude: float
        longitude: float

    class PointEntries(Protocol):
        """A message's list of route point entries, made by init with one entry per point."""

        def __len__(self) -> int: ...

        def __iter__(self) -> Iterator[RoutePointLike]: ...

    class PackedPointEntries(PointEntries, Protocol):
        """One whose entries' float64 fields are taken whole (named by packed_fields)."""

        packed_fields: tuple[str, ...] | None

        def fill_packed(self, values: array.array[float]) -> None: ...

__all__ = [
    "DEBUG_FLAGS_SETTING",
    "JSON_SETTINGS",
    "JsonSetting",
    "MAX_ROUTE_POINTS",
    "NAV_DEBUG_FLAGS_PARAM",
    "NAV_RENDER_DORMANT_PUBLISH_S",
    "NAV_RENDER_ROUTE_PARAM",
    "LivePosition",
    "ROUTE_SETTING",
    "RouteLine",
    "RoutePoint",
    "SERVICE_SETTINGS",
    "SettingError",
    "extract_live_location_state",
    "load_json_param",
    "payload_coords",
    "read_debug_flags",
    "safe_param_get",
    "safe_param_get_bool",
    "write_nav_points",
]

# Setting that holds the current route as a JSON object (see payload_coords for the polyline).
NAV_RENDER_ROUTE_PARAM: str = "NavigationRoute"
NAV_DEBUG_FLAGS_PARAM = "NavigationDebugFlags"

# A map view treats a renderer that has been quiet for a few seconds as gone; re-sending an
# unchanged state every 2 s keeps it alive at a tiny fraction of the 5 Hz cycle rate.
DEFAULT_DORMANT_PUBLISH_S = 2.0
DORMANT_ENV = "WAYFOLD_NAV_RENDER_DORMANT_S"


def _dormant_interval() -> float:
    text = os.environ.get(DORMANT_ENV)
    if not text:
        return DEFAULT_DORMANT_PUBLISH_S
    try:
        value = float(text)
    except ValueError:
        return DEFAULT_DORMANT_PUBLISH_S
    return value if math.isfinite(value) and value > 0.0 else DEFAULT_DORMANT_PUBLISH_S


NAV_RENDER_DORMANT_PUBLISH_S: float = _dormant_interval()

# The render message carries a simplified polyline; longer routes are thinned evenly (keeping
# both ends), which also bounds the work per cycle whatever the route's size.
MAX_ROUTE_POINTS = 2000

# A fix reported worse than this is still a position but does not count as localized.
MAX_LOCALIZED_ACCURACY_M = 50.0

LivePosition = namedtuple("LivePosition", ("latitude", "longitude"))
RoutePoint = namedtuple("RoutePoint", ("latitude", "longitude"))

_FALSE_WORDS = frozenset(("", "0", "false", "no", "off"))


# The store hands back the very same bytes while a setting's file is unchanged; decoding them
# once keeps a long route from being decoded (and compared) anew in every cycle.
_decoded_texts: dict[str, tuple[bytes, str]] = {}


def safe_param_get(params: SettingsReader, key: str, default: Any = None) -> Any:
    """The setting as text (invalid UTF-8 replaced), or `default` when unset or unreadable.

    A JSON setting longer than BACKGROUND_DECODE_CHARS is decoded on a thread of its own: until
    that is done, its previous text (or `default`) is given, so that a caller's cycle goes on
    with what it has instead of waiting for the decode; load_json_param then hands out the
    decoded value.
    """
    text = _setting_text(params, key, default)
    if key in JSON_SETTINGS:
        if type(text) is str and len(text) > BACKGROUND_DECODE_CHARS:
            return _background.offer(key, text, default)
        _background.settled(key, text)
    return text


def _setting_text(params, key, default):
    try:
        value = params.get(key)
    except (OSError, ValueError):
        return default
    if value is None:
        return default
    setting = JSON_SETTINGS.get(key) if type(key) is str else None
    if setting is not None and setting.max_bytes is not None and isinstance(value, (bytes, str)) \
            and len(value) > setting.max_bytes:
        _report_rejection(setting, value, SettingError("%d bytes, over the %d it may be; read as unset"
                                                       % (len(value), setting.max_bytes)))
        return default
    if type(value) is bytes and type(key) is str:
        known = _decoded_texts.get(key)
        if known is not None and (known[0] is value or known[0] == value):
            # The same text object again, so that the caller's comparison with it is cheap.
            _decoded_texts[key] = (value, known[1])
            return known[1]
        text = value.decode("utf-8", "replace")
        _decoded_texts[key] = (value, text)
        return text
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("utf-8", "replace")
    return value


def safe_param_get_bool(params: SettingsReader, key: str, default: bool = False) -> bool:
    """The switch setting, or `default` when unset or unreadable."""
    try:
        return params.get_bool(key, default)
    except (OSError, ValueError):
        return default


class SettingError(ValueError):
    """A setting value that does not fit its schema; the text says what was wrong."""


# Values named in a rejection come from outside: shown short, whatever their size or depth.
_short = reprlib.Repr()
_short.maxstring = _short.maxlong = _short.maxother = 40
_short.maxlevel = 3


def _shown(value):
    return _short.repr(value)


def _reject_constant(name):
    # NaN and Infinity are not JSON; a value that never equals itself would also make every
    # render cycle look changed.
    raise ValueError("non-standard constant %s" % name)


def _decode_json(value, caps=None, keep=None):
    """The decoded JSON text or UTF-8 bytes; a dict or list is taken as already decoded.

    `caps`: (containers, separators) the text may hold, the route's by default. `keep`: the
    keys of a top-level object whose values are wanted; a long text's other values are checked
    and dropped as they are read (None in their place), so they never all exist at once."""
    if isinstance(value, (dict, list)):
        return value
    if type(value) is bytes:
        for raw, text in list(_decoded_texts.values()):
            # The text safe_param_get made of these very bytes: not a second copy of a long
            # value (one that held invalid UTF-8 is decoded again, to be refused).
            if raw is value and "\ufffd" not in text:
                value = text
                break
    if isinstance(value, (bytes, bytearray, memoryview)):
        try:
            value = bytes(value).decode("utf-8")
        except UnicodeDecodeError as exc:
            raise SettingError("not UTF-8 text (byte %d)" % exc.start) from None
    if not isinstance(value, str):
        raise SettingError("expected JSON text, got %s" % type(value).__name__)
    value = value.lstrip("\ufeff")
    if not value.strip():
        raise SettingError("empty, not JSON")
    _check_setting_size(value, *(caps or (MAX_SETTING_CONTAINERS, MAX_SETTING_SEPARATORS)))
    try:
        if len(value) > BACKGROUND_DECODE_CHARS:
            return _loads_in_steps(value, keep)
        return json.loads(value, parse_constant=_reject_constant)
    except RecursionError:
        raise SettingError("not valid JSON: nested too deeply") from None
    except ValueError as exc:
        raise SettingError("not valid JSON: %s" % exc) from None


# What one JSON setting may hold, checked on its text before anything is decoded: json.loads
# makes at most one object per container ({ or [) and one value per separator (, or :) outside
# strings, so these bound the objects a decode makes, and with the store's size limit its
# memory: 10 MB of [lat, lon] pairs, 437,000 points, fits; so does a route of 240,000 points
# as objects. At the caps a decode holds about 200 MB for a moment at most (a text of 1,000,000
# short strings, one of them outside the BMP), and takes under a second, in steps that let the
# cycle run.
MAX_SETTING_CONTAINERS = 500_000
MAX_SETTING_SEPARATORS = 1_000_000
_STRING = re.compile(r'"[^"\\]*(?:\\.[^"\\]*)*"')


def _check_setting_size(text, max_containers, max_separators):
    """SettingError when `text` holds more containers or separators than the setting may."""
    # Counted over the whole text, an upper bound that almost always settles it.
    containers = text.count("{") + text.count("[")
    separators = text.count(",") + text.count(":")
    if containers <= max_containers and separators <= max_separators:
        return
    bare = _STRING.sub("", text)
    containers = bare.count("{") + bare.count("[")
    separators = bare.count(",") + bare.count(":")
    del bare
    if containers > max_containers:
        raise SettingError("holds %d arrays and objects, more than the %d a setting may" % (containers, max_containers))
    if separators > max_separators:
        raise SettingError("holds %d values, more than the %d a setting may" % (separators, max_separators))


_DECODER = json.JSONDecoder(parse_constant=_reject_constant)
_SPACE = re.compile(r"[ \t\n\r]*")


def _loads_in_steps(text, keep=None):
    """json.loads(text) for a long text: the arrays of a top-level object are taken item by item,
    so that the decode lets other threads run between items instead of holding the interpreter
    for all of it (a 10 MB route takes a quarter of a second in one piece). A value whose key is
    not in `keep` (when given) is read and dropped: None stands for it."""
    decode, space = _DECODER.raw_decode, _SPACE.match
    at = space(text, 0).end()
    if text[at:at + 1] != "{":
        return json.loads(text, parse_constant=_reject_constant)
    doc = {}
    at = space(text, at + 1).end()
    if text[at:at + 1] == "}":
        at += 1
    else:
        while True:
            if text[at:at + 1] != '"':
                raise ValueError("expecting a property name at char %d" % at)
            key, at = decode(text, at)
            at = space(text, at).end()
            if text[at:at + 1] != ":":
                raise ValueError("expecting ':' at char %d" % at)
            at = space(text, at + 1).end()
            wanted = keep is None or key in keep
            if text[at:at + 1] == "[":
                items = [] if wanted else None
                at = space(text, at + 1).end()
                if text[at:at + 1] == "]":
                    at += 1
                else:
                    while True:
                        item, at = decode(text, at)
                        if wanted:
                            items.append(item)
                        del item
                        at = space(text, at).end()
                        sep = text[at:at + 1]
                        at = space(text, at + 1).end()
                        if sep == "]":
                            break
                        if sep != ",":
                            raise ValueError("expecting ',' or ']' in an array at char %d" % at)
                value = items
            else:
                value, at = decode(text, at)
            doc[key] = value if wanted else None
            del value
            at = space(text, at).end()
            sep = text[at:at + 1]
            at = space(text, at + 1).end()
            if sep == "}":
                break
            if sep != ",":
                raise ValueError("expecting ',' or '}' in an object at char %d" % at)
    if space(text, at).end() != len(text):
        raise ValueError("extra data at char %d" % at)
    return doc


class JsonSetting:
    """A setting that holds JSON, with the check that its decoded value must pass.

    `check(value)` returns the value to use (it may convert parts of it) or raises SettingError.
    The service's helpers and the settings tool both check through here.
    """

    def __init__(self, key: str, check: Callable[[Any], Any], keys: Iterable[str] | None = None,
                 max_bytes: int | None = None, caps: tuple[int, int] | None = None) -> None:
        self.key = key
        self._check = check
        # The keys of an object setting that are kept, when it names them; the rest are dropped.
        self.keys = frozenset(keys) if keys is not None else None
        # A stored value longer than this reads as unset (safe_param_get): the store's limit
        # unless the setting has a lower one.
        self.max_bytes = max_bytes
        self.caps = caps or (MAX_SETTING_CONTAINERS, MAX_SETTING_SEPARATORS)

    def decode(self, value: Any, strict: bool = False) -> Any:
        """The checked value of a stored setting value; SettingError when it does not fit.

        Strict (what a tool writing the setting asks): keys that would be dropped are refused.
        """
        if self.max_bytes is not None and isinstance(value, (str, bytes, bytearray)) and len(value) > self.max_bytes:
            raise SettingError("%d long, over the %d a %s setting may be" % (len(value), self.max_bytes, self.key))
        decoded = _decode_json(value, self.caps, self.keys)
        if strict and self.keys is not None and isinstance(decoded, dict):
            unknown = sorted(str(key) for key in decoded if key not in self.keys)
            if unknown:
                more = " and %d more" % (len(unknown) - 5) if len(unknown) > 5 else ""
                raise SettingError("unknown keys %s%s: only %s are kept" % (
                    ", ".join(map(_shown, unknown[:5])), more, ", ".join(sorted(self.keys))))
        return self._check(decoded)

    def __repr__(self):
        return "JsonSetting(%r)" % (self.key,)


def _check_object(value):
    if not isinstance(value, dict):
        raise SettingError("expected a JSON object, got %s" % _json_kind(value))
    return value


def _json_kind(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, (list, tuple)):
        return "an array"
    return type(value).__name__


# Route payload coordinates and the largest magnitude each may have. Text that reads as a
# number is taken, as the render cycle's float conversion takes it.
ROUTE_COORDINATES = (
    ("destinationLatitude", 90.0),
    ("destinationLongitude", 180.0),
    ("nextManeuverLatitude", 90.0),
    ("nextManeuverLongitude", 180.0),
)
ROUTE_POLYLINE_KEY = "routePolylineSimplified"


def _check_coordinate(name, limit, value):
    if isinstance(value, bool) or not isinstance(value, (int, float, str)):
        raise SettingError("%s: expected a number, got %s" % (name, _json_kind(value)))
    try:
        number = float(value)
    except (ValueError, OverflowError):
        number = math.nan
    if not (-limit <= number <= limit):
        raise SettingError("%s: expected a number from %g to %g, got %s" % (name, -limit, limit, _shown(value)))


ROUTE_KEYS = tuple(name for name, _ in ROUTE_COORDINATES) + (ROUTE_POLYLINE_KEY,)


def _check_route(value):
    """The route payload with its polyline as a RouteLine; only the keys the service reads are
    kept, so that nothing else a setting holds outlives its decode."""
    value = _check_object(value)
    payload = {name: value[name] for name in ROUTE_KEYS if name in value}
    for name, limit in ROUTE_COORDINATES:
        if name in payload:
            _check_coordinate(name, limit, payload[name])
    if ROUTE_POLYLINE_KEY in payload:
        payload[ROUTE_POLYLINE_KEY] = _route_line(payload[ROUTE_POLYLINE_KEY], strict=True)
    return payload


ROUTE_SETTING = JsonSetting(NAV_RENDER_ROUTE_PARAM, _check_route, ROUTE_KEYS)
# A few switches: what a flags setting may hold is far less than a route.
DEBUG_FLAGS_SETTING = JsonSetting(NAV_DEBUG_FLAGS_PARAM, _check_object, max_bytes=64 * 1024, caps=(1_000, 10_000))
JSON_SETTINGS = {setting.key: setting for setting in (ROUTE_SETTING, DEBUG_FLAGS_SETTING)}

# Every setting the render service reads: (key, form, what it does). A "switch" is 1 or 0 (or
# true/false, yes/no, on/off); a "json" setting is checked by its JSON_SETTINGS entry. Tools that
# write settings check against this table and list it.
SERVICE_SETTINGS = (
    ("NavigationEnabled", "switch", "navigation on (1) or off (0); the service renders only when on"),
    ("OnScreenNavigation", "switch", "the on-screen map on (1) or off (0); the service renders only when on"),
    (NAV_DEBUG_FLAGS_PARAM, "json", 'a JSON object of debug flags; {"allow_render": false} turns rendering off'),
    (NAV_RENDER_ROUTE_PARAM, "json", "the route: a JSON object with %s (a list of [lat, lon] pairs) and "
     "destinationLatitude/-Longitude, nextManeuverLatitude/-Longitude" % ROUTE_POLYLINE_KEY),
)

# Digests of the setting values already reported, so that a bad value is logged once and not at
# every change back to it; bounded, as values come from outside.
_reported = OrderedDict()
_REPORTED_LIMIT = 256


def _report_rejection(setting, value, error):
    try:
        if isinstance(value, str):
            raw = value.encode("utf-8", "surrogatepass")
        elif isinstance(value, (bytes, bytearray, memoryview)):
            raw = bytes(value)
        else:
            raw = repr(value).encode("utf-8", "backslashreplace")
        digest = (setting.key, len(raw), hash(raw))
        if digest in _reported:
            return
        _reported[digest] = None
        if len(_reported) > _REPORTED_LIMIT:
            _reported.popitem(last=False)
        message = "runtime_common: setting %s rejected (%d bytes), using its default: %s" % (
            setting.key, len(raw), error)
        try:
            from corvane.common.murkel import cloudlog
        except ImportError:
            print(message, file=sys.stderr, flush=True)
        else:
            cloudlog.warning(message, key=setting.key)
    except Exception:
        # A log that cannot be written must not turn a bad setting into a failed cycle.
        pass


def load_json_param(value: Any, default: Any = None, setting: JsonSetting = ROUTE_SETTING) -> Any:
    """The decoded and checked value of a JSON setting, or `default` when it does not fit.

    `value` is JSON text, UTF-8 bytes, or a dict or list taken as already decoded. The daemon
    calls this only for its route, so the route's schema is the default `setting`. A value that
    does not fit is logged, once per distinct value, with what was wrong. A text that
    safe_param_get had decoded in the background is not decoded again.
    """
    try:
        decoded = _background.decoded(value, setting)
        if decoded is not None:
            if isinstance(decoded[0], SettingError):
                raise decoded[0]
            result = decoded[0]
        else:
            result = setting.decode(value)
    except SettingError as exc:
        _decisions[setting.key] = (_raw_of(value), str(exc), None)
        _report_rejection(setting, value, exc)
        return default
    _decisions[setting.key] = (_raw_of(value), None, result)
    return result


def _raw_of(value):
    """The stored bytes that `value`, a text safe_param_get made, was made of; else `value`."""
    if type(value) is str:
        for raw, text in list(_decoded_texts.values()):
            if text is value:
                return raw
    return value


# Per JSON setting: (the value last handed to load_json_param, why it was refused or None, what
# it decoded to), so that what is said about a setting is what was decided about it.
_decisions: dict[str, tuple[Any, str | None, Any]] = {}


def last_decision(key: str) -> tuple | None:
    """(value, refusal or None, decoded value) of the last load_json_param call for `key`, or None."""
    return _decisions.get(key)


# A setting's text longer than this is decoded off the caller's path: a route of 10 MB takes
# half a second to decode and check, two and a half render cycles.
BACKGROUND_DECODE_CHARS = 256 * 1024


class _BackgroundDecoder:
    """Decodes long JSON settings on a worker thread, the newest text of each key, the keys in
    the order they asked (a key whose text keeps changing waits its turn like the others)."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._wanted: dict[str, str] = {}  # key -> text the worker is to decode, in the order the keys asked
        self._decoding: dict[str, str] = {}  # key -> text the worker is decoding now
        self._ready: dict[str, tuple[str, tuple[Any]]] = {}  # key -> (text, (value or SettingError,))
        self._given: dict[str, Any] = {}  # key -> the text last handed to the caller
        self._worker: threading.Thread | None = None

    def offer(self, key: str, text: str, default: Any) -> Any:
        """`text` once it is decoded; until then what was last handed out for `key` (a text
        decoded here, or one short enough to need no decoding here), or `default`."""
        with self._lock:
            ready = self._ready.get(key)
            if ready is not None and ready[0] is text:
                self._given[key] = text
                return text
            # A text already queued or being decoded is not queued again: the caller asks every
            # cycle, and a decode takes several.
            if self._wanted.get(key) is not text and self._decoding.get(key) is not text:
                self._wanted[key] = text
                if self._worker is None:
                    self._worker = threading.Thread(target=self._run, name="setting-decoder", daemon=True)
                    self._worker.start()
            return self._given.get(key, default)

    def settled(self, key: str, text: Any) -> None:
        """The caller goes on with `text` for `key` (short, or unset): nothing decoded or queued
        before it is handed out for `key` again."""
        if key not in self._given and key not in self._wanted and key not in self._ready:
            return  # the common case, without the lock: this key never had a long text
        with self._lock:
            self._given[key] = text
            self._wanted.pop(key, None)
            self._ready.pop(key, None)

    def decoded(self, text: Any, setting: JsonSetting) -> tuple | None:
        """(value or SettingError,) of a text decoded here for `setting`, else None."""
        if type(text) is not str or len(text) <= BACKGROUND_DECODE_CHARS:
            return None
        with self._lock:
            ready = self._ready.get(setting.key)
        return ready[1] if ready is not None and ready[0] is text else None

    def _run(self) -> None:
        while True:
            with self._lock:
                if not self._wanted:
                    self._worker = None
                    return
                key = next(iter(self._wanted))
                text = self._wanted.pop(key)
                self._decoding[key] = text
            try:
                outcome = (JSON_SETTINGS[key].decode(text),)
            except SettingError as exc:
                outcome = (exc,)
            except Exception as exc:  # the worker must not die with a text it cannot take
                outcome = (SettingError("cannot be decoded: %s" % exc),)
            with self._lock:
                del self._decoding[key]
                self._ready[key] = (text, outcome)


_background = _BackgroundDecoder()


def _flag_truth(value):
    if isinstance(value, str):
        return value.strip().lower() not in _FALSE_WORDS
    return bool(value)


def read_debug_flags(params: SettingsReader) -> dict[str, bool]:
    """The debug flags setting, a JSON object of flag name to switch, as a dict of bools.

    Strings such as "false", "off" or "0" count as off. Anything but a JSON object gives {}.
    """
    text = safe_param_get(params, NAV_DEBUG_FLAGS_PARAM, "")
    if not text:
        return {}
    flags = load_json_param(text, default={}, setting=DEBUG_FLAGS_SETTING)
    return {name: _flag_truth(value) for name, value in flags.items() if isinstance(name, str)}


def _number(value):
    """A finite float from an int or float (bool refused), else None."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    try:
        number = float(value)
    except OverflowError:
        return None
    return number if math.isfinite(number) else None


def _valid_coords(lat, lon):
    lat = _number(lat)
    lon = _number(lon)
    if lat is None or lon is None:
        return None
    if not (-90.0 <= lat <= 90.0 and -180.0 <= lon <= 180.0):
        return None
    return lat, lon


def extract_live_location_state(gps: object) -> tuple[bool, LivePosition | None, float, float]:
    """(localizer_valid, position or None, bearing_deg, v_ego) from a GPS location record.

    Without a usable fix there is no position, and bearing and speed are 0.0.
    """
    try:
        has_fix = getattr(gps, "hasFix", False) is True
        flags = getattr(gps, "flags", 0)
        if not has_fix and isinstance(flags, int) and not isinstance(flags, bool):
            has_fix = bool(flags & 1)
        coords = _valid_coords(getattr(gps, "latitude", None), getattr(gps, "longitude", None))
        bearing = _number(getattr(gps, "bearingDeg", 0.0))
        speed = _number(getattr(gps, "speed", 0.0))
        accuracy = _number(getattr(gps, "horizontalAccuracy", 0.0))
    except Exception:
        # A record that cannot even be read is no fix.
        return False, None, 0.0, 0.0
    if not has_fix or coords is None or coords == (0.0, 0.0):
        return False, None, 0.0, 0.0
    bearing = bearing % 360.0 if bearing is not None else 0.0
    if bearing == 360.0:  # a tiny negative bearing, rounded up by the modulo: due north
        bearing = 0.0
    speed = speed if speed is not None and speed >= 0.0 else 0.0
    localized = accuracy is not None and accuracy <= MAX_LOCALIZED_ACCURACY_M
    return localized, LivePosition(*coords), bearing, speed


def _point_entries(value):
    """The list of point entries in a polyline value and whether pairs are (lon, lat)."""
    if isinstance(value, (str, bytes, bytearray)):
        try:
            value = _decode_json(value)
        except SettingError as exc:
            # JSON text of a polyline is taken; other text is a string where points belong.
            raise SettingError("expected a list of points, got the string %s (%s)" % (_shown(value), exc)) from None
        if isinstance(value, (str, bytes, bytearray)):
            raise SettingError("expected a list of points, got a string")
    if isinstance(value, dict):
        if value.get("type") == "Feature":
            value = value.get("geometry")
            if not isinstance(value, dict):
                raise SettingError("a Feature without a geometry object")
        if "coordinates" in value:
            coordinates = value["coordinates"]
            if isinstance(coordinates, list):
                return coordinates, True
            raise SettingError("coordinates: expected a list of points, got %s" % _json_kind(coordinates))
        points = value.get("points")
        if isinstance(points, list):
            return points, False
        raise SettingError("expected a list of points, got an object without points or coordinates")
    if isinstance(value, (list, tuple)):
        return value, False
    raise SettingError("expected a list of points, got %s" % _json_kind(value))


def _point_of(entry, lon_lat):
    if isinstance(entry, dict):
        lat = entry.get("latitude", entry.get("lat"))
        lon = entry.get("longitude", entry.get("lon", entry.get("lng")))
        return _valid_coords(lat, lon)
    if isinstance(entry, (list, tuple)) and len(entry) >= 2:
        return _valid_coords(entry[1], entry[0]) if lon_lat else _valid_coords(entry[0], entry[1])
    lat = getattr(entry, "latitude", None)
    lon = getattr(entry, "longitude", None)
    return _valid_coords(lat, lon)


class RouteLine(tuple):
    """Route points, checked, without consecutive repeats and thinned: payload_coords' result.

    Immutable, so a decoded route can hand out the same one in every cycle.
    """

    __slots__ = ()


def _route_line(value, strict):
    """The RouteLine of a polyline value. Strict: SettingError for any point that does not fit;
    otherwise such points are skipped and a value of no known form gives an empty line."""
    try:
        entries, lon_lat = _point_entries(value)
    except SettingError as exc:
        if strict:
            raise SettingError("%s: %s" % (ROUTE_POLYLINE_KEY, exc)) from None
        return RouteLine()
    if strict:
        order = "[longitude, latitude]" if lon_lat else "[latitude, longitude]"
        for index, entry in enumerate(entries):
            if _point_of(entry, lon_lat) is None:
                raise SettingError("%s[%d]: expected %s numbers in range or an object with latitude and "
                                   "longitude, got %s" % (ROUTE_POLYLINE_KEY, index, order, _shown(entry)))
    count = len(entries)
    if count > MAX_ROUTE_POINTS:
        last = count - 1
        step = last / (MAX_ROUTE_POINTS - 1)
        entries = [entries[round(i * step)] for i in range(MAX_ROUTE_POINTS)]
    points = []
    previous = None
    for entry in entries:
        coords = _point_of(entry, lon_lat)
        if coords is None or coords == previous:
            continue
        points.append(RoutePoint(*coords))
        previous = coords
    return RouteLine(points)


def payload_coords(value: Any) -> RouteLine:
    """The route polyline as a RouteLine of RoutePoint, malformed points skipped.

    Accepted: a list of {"latitude", "longitude"} (or "lat"/"lon"/"lng") objects or of
    [lat, lon] pairs; {"points": [...]} of the same; a GeoJSON LineString or Feature, whose
    coordinates are [lon, lat]; any of these as JSON text. Repeated consecutive points are
    dropped, and routes longer than MAX_ROUTE_POINTS are thinned evenly. A route decoded by
    load_json_param already holds its RouteLine, which is handed back as it is.
    """
    if type(value) is RouteLine:
        return value
    return _route_line(value, strict=False)


def write_nav_points(entries: PointEntries, points: Iterable[RoutePointLike]) -> None:
    """Fills the message list `entries` (one per point, made by init) from `points` in order."""
    if type(points) is RouteLine and _takes_packed_points(entries):
        packed = _packed_route(points)
        if packed is not None and len(packed) == len(_ROUTE_POINT_FIELDS) * len(entries):
            entries.fill_packed(packed)
            return
    for entry, point in zip(entries, points, strict=True):
        entry.latitude = float(point.latitude)
        entry.longitude = float(point.longitude)


# A list builder that takes its entries' float64 fields whole, as an array of doubles, names
# them in `packed_fields`: a route fills these, in this order.
_ROUTE_POINT_FIELDS = RoutePoint._fields


def _takes_packed_points(entries: PointEntries) -> TypeGuard[PackedPointEntries]:
    return getattr(entries, "packed_fields", None) == _ROUTE_POINT_FIELDS
_ROUTE_POINT_TYPE = frozenset((RoutePoint,))
_ONLY_FLOATS = frozenset((float,))


# The route packed last: a decoded route is the same RouteLine in every cycle, and a RouteLine
# and its points cannot change.
_last_packed_route = (None, None)


def _packed_route(points):
    """The values of `points`, point after point, as an array of doubles when every point is a
    RoutePoint of exact floats (as payload_coords makes them), else None. Those are exactly the
    values the entry-by-entry loop assigns, and reading them has no side effects."""
    global _last_packed_route
    line, packed = _last_packed_route
    if line is points:
        return packed
    packed = None
    if not points or (frozenset(map(type, points)) == _ROUTE_POINT_TYPE
                      and frozenset(map(type, itertools.chain.from_iterable(points))) <= _ONLY_FLOATS):
        packed = array.array("d", itertools.chain.from_iterable(points))
    _last_packed_route = (points, packed)
    return packed
