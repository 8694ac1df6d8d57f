"""Command-line tools of the host platform: settings, publishing and watching messages.

  python -m corvane.cli param put NavigationEnabled 1
  python -m corvane.cli param get NavigationRoute
  python -m corvane.cli pub cvNavState nextManeuverValid=true nextManeuverDistance=120 --rate 5
  python -m corvane.cli watch cvNavRenderState
"""

# _signal first, not signal: that imports enum, which takes long enough for a Ctrl-C to land in.
import _signal

if __name__ == "__main__":
    # Ctrl-C before main() has its handling in place ends the process as the signal would, with
    # no traceback; `corvane` starts this with SIGINT blocked, so that one sent while the
    # interpreter started is taken now.
    if _signal.getsignal(_signal.SIGINT) != _signal.SIG_IGN:
        _signal.signal(_signal.SIGINT, _signal.SIG_DFL)
    _signal.pthread_sigmask(_signal.SIG_UNBLOCK, {_signal.SIGINT})

import argparse
import difflib
import importlib.util
import json
import math
import os
import signal
import sys
import time

from corvane.common import gps
from corvane.common.params import FALSE_WORDS, MAX_VALUE_BYTES, TRUE_WORDS, Params, check_key
from corvane.plexan import messaging
from corvane.plexan.schema import MANEUVER_DIRECTIONS, SERVICES, STRUCTS, list_element

_TRUE = ("1", "true", "yes", "on")
_FALSE = ("0", "false", "no", "off")
# Integer fields that carry a code, by field name: `pub` takes a code's number or its name.
CODED_FIELDS = {"nextManeuverDirection": MANEUVER_DIRECTIONS}
# The status of a command that Ctrl-C stopped, as a shell reports one that SIGINT ended.
INTERRUPTED = 128 + signal.SIGINT
# Bounds of the options that pace `pub`: beyond them it would spin or sleep for ever.
MAX_RATE_HZ = 1000.0
MAX_SETTLE_S = 60.0


class Failure(Exception):
    """A command that cannot go on: the text is the whole message after the command's name."""

    status = 1


class Refused(Failure):
    """A value the tool will not store or print."""

    status = 2


class Stopped(BaseException):
    """SIGTERM; not an Exception, so that nothing on the way takes it for a failure."""


def _close_to(name, names):
    """"did you mean X?" for the nearest of `names`, or ""."""
    close = difflib.get_close_matches(name, names, n=1, cutoff=0.6)
    if not close:
        close = [n for n in names if n.lower() == name.lower()]
    return "did you mean %s?" % close[0] if close else ""


def check_service(service):
    if service not in SERVICES:
        hint = _close_to(service, SERVICES)
        raise Failure("unknown service %r (%sknown: %s)" % (service, hint + " " if hint else "", ", ".join(sorted(SERVICES))))


def _code_of(text, codes):
    """The code `text` names, by its number or its name."""
    by_name = {label.lower(): code for code, label in codes.items()}
    if text.lower() in by_name:
        return by_name[text.lower()]
    try:
        code = int(text, 0)
    except ValueError:
        code = None
    if code not in codes:
        raise ValueError("expected a code or its name: %s; got %r" % (_codes_text(codes), text))
    return code


def _codes_text(codes):
    return ", ".join("%d %s" % item for item in codes.items())


def _parse_field(struct, assignment):
    name, sep, text = assignment.partition("=")
    if not sep:
        raise Failure("expected field=value, got %r" % assignment)
    types = dict(STRUCTS[struct])
    if name not in types:
        hint = _close_to(name, types)
        raise Failure("%s has no field %r (%sfields: %s)" % (struct, name, hint + " " if hint else "", ", ".join(types)))
    type_name = types[name]
    try:
        if name in CODED_FIELDS:
            return name, _code_of(text, CODED_FIELDS[name])
        if type_name == "bool":
            if text.lower() not in _TRUE + _FALSE:
                raise ValueError("expected true or false")
            return name, text.lower() in _TRUE
        if type_name in ("int32", "int64"):
            return name, int(text, 0)
        if type_name == "float64":
            return name, float(text)
        if type_name == "text":
            return name, text
        items = json.loads(text)
        if not isinstance(items, list):
            raise ValueError("expected a JSON list of objects")
        return name, (list_element(type_name), items)
    except ValueError as exc:
        raise Failure("%s.%s (%s): %s" % (struct, name, type_name, exc)) from None


def _build(service, assignments):
    struct = SERVICES[service][0]
    msg = messaging.new_message(service)
    record = getattr(msg, service)
    for assignment in assignments:
        name, value = _parse_field(struct, assignment)
        try:
            if isinstance(value, tuple):
                element, items = value
                entries = record.init(name, len(items))
                for entry, item in zip(entries, items):
                    for key, v in item.items():
                        setattr(entry, key, v)
            else:
                setattr(record, name, value)
        except (AttributeError, TypeError, ValueError) as exc:
            # The schema's own refusal (a text over its bound, an unknown element field).
            raise Failure("%s.%s: %s" % (struct, name, exc)) from None
    return msg


def _runtime_common():
    """The navigation runtime helpers, which declare the service's settings and their schemas.

    The build tree's copy when it is importable, else the source file beside this checkout, else
    None (a host installed without the service).
    """
    try:
        from corvane_private.wayfold import runtime_common
    except ImportError:
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "wayfold", "runtime_common.py")
        if not os.path.isfile(source):
            return None
        spec = importlib.util.spec_from_file_location("_runtime_common_schemas", source)
        runtime_common = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(runtime_common)
    return runtime_common


def known_settings():
    """{key: (form, what it does)} of every setting the service and this host read."""
    runtime_common = _runtime_common()
    rows = (runtime_common.SERVICE_SETTINGS if runtime_common else ()) + gps.SETTINGS
    return {key: (form, about) for key, form, about in rows}


def _suggestion(key, keys):
    return _close_to(key, keys) or "known keys: %s" % ", ".join(sorted(keys))


def check_setting(key, value, force=False):
    """Raises Refused unless `value` (bytes) may be stored under `key`.

    A key the service does not read, or a value not of its key's form, is refused unless
    `force`; the size limit and the schema of a JSON setting hold whatever `force` says, since
    the service would read such a value as unset.
    """
    if len(value) > MAX_VALUE_BYTES:
        raise Refused("%s: value of %d bytes is over the size limit of %d; nothing stored" % (key, len(value), MAX_VALUE_BYTES))
    settings = known_settings()
    if key not in settings:
        if force:
            return
        raise Refused("%s: no such setting, nothing stored; %s (--force stores any key)"
                      % (key, _suggestion(key, settings)))
    form = settings[key][0]
    if form == "switch":
        if value.strip().lower() not in TRUE_WORDS + FALSE_WORDS and not force:
            raise Refused("%s: expected 1 or 0 (or true/false, yes/no, on/off), got %r; nothing stored "
                          "(--force stores it)" % (key, value[:40].decode("utf-8", "replace")))
        return
    runtime_common = _runtime_common()
    try:
        decoded = runtime_common.JSON_SETTINGS[key].decode(value, strict=not force)
    except ValueError as exc:
        raise Refused("%s: refused, nothing stored: %s" % (key, exc)) from None
    if key == runtime_common.NAV_RENDER_ROUTE_PARAM and not force:
        polyline_key = runtime_common.ROUTE_POLYLINE_KEY
        if polyline_key not in decoded:
            problem = "the route has no %s" % polyline_key
        elif not decoded[polyline_key]:
            problem = "the route's %s holds no points" % polyline_key
        else:
            return
        raise Refused("%s: %s, so the service would draw none; nothing stored (--force stores it)" % (key, problem))


def cmd_param(args):
    params = Params(args.params_dir)
    if args.action == "path":
        print(params.path)
    elif args.action == "list":
        for key in params.all_keys():
            print(key)
    elif args.action == "get":
        value = params.get(args.key)
        if value is None:
            if args.key in known_settings():
                hint = "set it with: corvane param put %s VALUE" % args.key
            else:
                hint = (_close_to(args.key, set(known_settings()) | set(params.all_keys()))
                        or "corvane help param lists the settings the service reads")
            raise Failure("no setting %s in %s; %s" % (args.key, params.path, hint))
        sys.stdout.write(value.decode("utf-8", "replace"))
        if not value.endswith(b"\n"):
            sys.stdout.write("\n")
    elif args.action == "put":
        # One byte over the cap is enough to refuse: the rest of the input is never held.
        value = sys.stdin.buffer.read(MAX_VALUE_BYTES + 1) if args.value == "-" else os.fsencode(args.value)
        check_key(args.key)
        check_setting(args.key, value, args.force)
        params.put(args.key, value)
        print("%s: stored %s in %s" % (args.prog, args.key, params.path), file=sys.stderr)
    elif args.action == "remove":
        params.remove(args.key)
    return 0


def cmd_pub(args):
    check_service(args.service)
    _build(args.service, args.fields)  # check the fields before binding the endpoint
    try:
        pm = messaging.PubMaster([args.service])
    except messaging.EndpointBusy as exc:
        raise Failure("%s; stop that one first" % exc) from None
    if args.count == 0:
        print("%s: sending %s at %g per second until stopped (Ctrl-C or SIGTERM)" % (args.prog, args.service, args.rate),
              file=sys.stderr, flush=True)
    sent = refused = 0
    status = 0
    try:
        # Give subscribers that are already running a moment to connect.
        time.sleep(args.settle)
        period = 1.0 / args.rate
        deadline = time.monotonic()
        while args.count == 0 or sent + refused < args.count:
            if pm.send(args.service, _build(args.service, args.fields)) is False:
                refused += 1
            else:
                sent += 1
            deadline += period
            if args.count and sent + refused >= args.count:
                break
            time.sleep(max(0.0, deadline - time.monotonic()))
        # Let the last frame leave the socket before the process exits.
        time.sleep(0.2)
    except KeyboardInterrupt:
        status = INTERRUPTED
    except Stopped:
        pass
    print("%s: published %d message(s) of %s" % (args.prog, sent, args.service), file=sys.stderr)
    if refused:
        print("%s: %d message(s) refused as over the size limit of %s" % (args.prog, refused, args.service), file=sys.stderr)
        return status or 1
    return status


def _finite_only(value, path, found):
    """`value` with every non-finite float replaced by None; the paths replaced go into `found`."""
    if isinstance(value, float) and not math.isfinite(value):
        found.add(path)
        return None
    if isinstance(value, dict):
        return {key: _finite_only(item, "%s.%s" % (path, key), found) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_finite_only(item, path + "[]", found) for item in value]
    return value


def watch_line(service, log_mono_time, data, noted):
    """The JSON line of one message; a field first seen non-finite is named once on stderr."""
    found = set()
    line = {"service": service, "logMonoTime": log_mono_time, "data": _finite_only(data, service, found)}
    for path in sorted(found - noted):
        noted.add(path)
        print("corvane watch: %s is not a finite number; printed as null" % path, file=sys.stderr, flush=True)
    return json.dumps(line, separators=(",", ":"), allow_nan=False)


def cmd_watch(args):
    for service in args.services:
        check_service(service)
    sm = messaging.SubMaster(args.services)
    noted = set()
    seen = 0
    deadline = time.monotonic() + args.timeout if args.timeout > 0 else None
    while args.count == 0 or seen < args.count:
        if deadline is not None and time.monotonic() >= deadline:
            break
        sm.update(100)
        for service in args.services:
            if sm.updated[service]:
                seen += 1
                print(watch_line(service, sm.logMonoTime[service], sm[service].to_dict(), noted), flush=True)
    if seen == 0:
        silent = [name for name in args.services if not messaging.has_publisher(name)]
        why = ("nothing publishes %s in %s; start its publisher with this CORVANE_MSG_DIR"
               % (" or ".join(silent), messaging.endpoint_dir()) if silent else "its publisher sent nothing")
        raise Failure("no message within %g s: %s" % (args.timeout, why))
    if args.count and seen < args.count:
        raise Failure("%d of %d message(s) within %g s" % (seen, args.count, args.timeout))
    return 0


def _listing(title, rows, width=100):
    """A titled two-column listing; the second column is wrapped between its items (a list) or
    its words (a text), never inside one."""
    lines = [title]
    for name, text in rows:
        items = text if isinstance(text, list) else text.split(" ")
        sep = ", " if isinstance(text, list) else " "
        line = "  %-20s" % name
        if len(line) > 22:
            lines.append(line)
            line = " " * 22
        first = True
        for item in items:
            if not first and len(line) + len(sep) + len(item) > width:
                lines.append(line + sep.rstrip())
                line, first = " " * 22, True
            line += (" " if first else sep) + item
            first = False
        lines.append(line)
    return "\n".join(lines)


def _settings_listing():
    rows = [(key, "%s: %s" % (form, about)) for key, (form, about) in known_settings().items()]
    return _listing("settings the service reads (key, form: what it does):", rows)


def _services_listing(fields):
    rows = []
    for service, (struct, *_) in SERVICES.items():
        if fields:
            rows.append((service, ["%s (%s)" % field for field in STRUCTS[struct]]))
        else:
            rows.append((service, struct))
    listing = _listing("services and their fields (type):" if fields else "services (their record):", rows)
    if fields:
        codes = [(name, ["%d %s" % item for item in codes.items()]) for name, codes in CODED_FIELDS.items()]
        listing += "\n\n" + _listing("codes of the coded fields (the number or the name):", codes)
    return listing


def _number(low, high, what, low_open=False):
    """An argparse type: a finite number from `low` (excluded when `low_open`) to `high`."""
    def parse(text):
        try:
            value = float(text)
        except ValueError:
            value = math.nan
        if not (value > low if low_open else value >= low) or not value <= high:
            raise argparse.ArgumentTypeError("must be %s, got %r" % (what, text))
        return value
    return parse


def _count(text):
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError("must be a whole number, 0 or more, got %r" % text)
    return value


def main(argv=None):
    parser = argparse.ArgumentParser(prog="corvane", description="Host platform tools.")
    sub = parser.add_subparsers(dest="command", required=True, metavar="{param,pub,watch}")
    commands = {}

    def add(name, summary, description):
        commands[name] = sub.add_parser(name, help=summary, description=description,
                                        formatter_class=argparse.RawDescriptionHelpFormatter)
        return commands[name]

    p = add("param", "read and write the settings store", """\
Reads and writes the settings store: one file per key in the store's directory.

  get KEY           print the value of KEY (status 1 and a message when it is not set)
  put KEY VALUE     set KEY to VALUE; a VALUE of '-' is read from stdin. Only the keys
                    below, with a value of their form, are stored, unless --force
  remove KEY        remove KEY (nothing happens when it is not set)
  list              print every key that is set
  path              print the store's directory""")
    p.epilog = _settings_listing()
    p.add_argument("--params-dir", metavar="DIR", help="the settings store (default: CORVANE_PARAMS_DIR, else the per-user store)")
    # The option's older name.
    p.add_argument("--dir", dest="params_dir", help=argparse.SUPPRESS)
    p.add_argument("--force", action="store_true", help="put: store a key the service does not read, or a switch "
                   "that is not 1 or 0")
    p.add_argument("action", choices=("get", "put", "remove", "list", "path"))
    p.add_argument("key", nargs="?")
    p.add_argument("value", nargs="?", help="the value to put; '-' reads it from stdin")
    p.set_defaults(func=cmd_param)

    p = add("pub", "publish messages of one service", """\
Publishes messages of one service, built from field=value assignments checked against the
service's schema (standin/corvane/plexan/schema.py); the fields not given keep their defaults.
Switches take true/false (or 1/0, yes/no, on/off), list fields a JSON list of objects.
With --count 0 it publishes until stopped by Ctrl-C or SIGTERM.""")
    p.epilog = _services_listing(fields=True)
    p.add_argument("service", help="the service to publish, e.g. gpsLocation or cvNavState")
    p.add_argument("fields", nargs="*", help="field=value; list fields take a JSON list of objects")
    p.add_argument("--rate", type=_number(0.0, MAX_RATE_HZ, "above 0 and at most %g" % MAX_RATE_HZ, low_open=True),
                   default=1.0, metavar="HZ", help="messages per second (default 1, at most %g)" % MAX_RATE_HZ)
    p.add_argument("--count", type=_count, default=1, metavar="N", help="how many to send; 0 for until stopped (default 1)")
    p.add_argument("--settle", type=_number(0.0, MAX_SETTLE_S, "a number of seconds from 0 to %g" % MAX_SETTLE_S),
                   default=0.5, metavar="S", help="seconds to wait for subscribers to connect (default 0.5)")
    p.set_defaults(func=cmd_pub)

    p = add("watch", "print received messages as JSON lines", """\
Prints every message received from the given services as one JSON line: the service, its
logMonoTime and its fields. Runs until stopped (Ctrl-C or SIGTERM), --count or --timeout.""")
    p.epilog = _services_listing(fields=False)
    p.add_argument("services", nargs="+", metavar="SERVICE")
    p.add_argument("--count", type=_count, default=0, metavar="N", help="stop after this many messages (default: never)")
    p.add_argument("--timeout", type=_number(0.0, math.inf, "a number of seconds, 0 or more"), default=0.0, metavar="S",
                   help="stop after this many seconds, with status 1 when fewer messages came than --count asks, "
                        "or none (default: never)")
    p.set_defaults(func=cmd_watch)

    argv = sys.argv[1:] if argv is None else list(argv)
    if argv and argv[0] in commands:
        # Options anywhere among a command's arguments, as in `pub cvNavState --rate 5 a=1`.
        args = commands[argv[0]].parse_intermixed_args(argv[1:])
        args.command = argv[0]
    else:
        args = parser.parse_args(argv)
    args.prog = "corvane %s" % args.command
    if args.command == "param":
        if args.action in ("get", "put", "remove") and not args.key:
            commands["param"].error("param %s needs a key" % args.action)
        if args.action == "put" and args.value is None:
            commands["param"].error("param put needs a value (or '-' to read it from stdin)")
        args.prog += " " + args.action

    def stop(signum, frame):
        raise Stopped()

    signal.signal(signal.SIGTERM, stop)
    if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:  # as a background job of a script
        signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        return args.func(args)
    except KeyboardInterrupt:
        return INTERRUPTED
    except Stopped:
        # The end of a command that runs until stopped; any other was cut short.
        return 0 if args.command in ("pub", "watch") else 128 + signal.SIGTERM
    except Failure as exc:
        print("%s: %s" % (args.prog, exc), file=sys.stderr)
        return exc.status
    except (ValueError, TypeError, OSError, RuntimeError) as exc:
        print("%s: %s" % (args.prog, exc), file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
