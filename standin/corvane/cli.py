"""Command-line tools of the host platform: settings, publishing and watching messages.

  python -m corvane.cli param put NavigationEnabled 1
  python -m corvane.cli param get NavigationRoute
  python -m corvane.cli pub cvNavState nextManeuverValid=true nextManeuverDistance=120 --rate 5
  python -m corvane.cli watch cvNavRenderState
"""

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
from corvane.plexan.schema import SERVICES, STRUCTS, list_element

_TRUE = ("1", "true", "yes", "on")
_FALSE = ("0", "false", "no", "off")


def _parse_field(struct, assignment):
    name, sep, text = assignment.partition("=")
    if not sep:
        raise SystemExit("expected field=value, got %r" % assignment)
    types = dict(STRUCTS[struct])
    if name not in types:
        raise SystemExit("%s has no field %r (fields: %s)" % (struct, name, ", ".join(types)))
    type_name = types[name]
    try:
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
        raise SystemExit("%s.%s (%s): %s" % (struct, name, type_name, exc))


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
            raise SystemExit("%s.%s: %s" % (struct, name, exc)) from None
    return msg


class Refused(Exception):
    """A value the tool will not store or print; the text is the whole one-line message."""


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
    close = difflib.get_close_matches(key, keys, n=1, cutoff=0.6)
    if not close:
        close = [k for k in keys if k.lower() == key.lower()]
    if close:
        return "did you mean %s?" % close[0]
    return "known keys: %s" % ", ".join(sorted(keys))


def check_setting(key, value, force=False):
    """Raises Refused unless `value` (bytes) may be stored under `key`.

    A key the service does not read, or a value not of its key's form, is refused unless
    `force`; the size limit and the schema of a JSON setting hold whatever `force` says, since
    the service would read such a value as unset.
    """
    if len(value) > MAX_VALUE_BYTES:
        raise Refused("param put %s: value of %d bytes is over the size limit of %d" % (key, len(value), MAX_VALUE_BYTES))
    settings = known_settings()
    if key not in settings:
        if force:
            return
        raise Refused("param put %s: no such setting, nothing stored; %s (--force stores any key)"
                      % (key, _suggestion(key, settings)))
    form = settings[key][0]
    if form == "switch":
        if value.strip().lower() not in TRUE_WORDS + FALSE_WORDS and not force:
            raise Refused("param put %s: expected 1 or 0 (or true/false, yes/no, on/off), got %r; nothing stored "
                          "(--force stores it)" % (key, value[:40].decode("utf-8", "replace")))
        return
    runtime_common = _runtime_common()
    try:
        decoded = runtime_common.JSON_SETTINGS[key].decode(value, strict=not force)
    except ValueError as exc:
        raise Refused("param put %s: refused, nothing stored: %s" % (key, exc)) from None
    if key == runtime_common.NAV_RENDER_ROUTE_PARAM and not force:
        polyline = decoded.get(runtime_common.ROUTE_POLYLINE_KEY)
        if not polyline:
            raise Refused("param put %s: the route has no %s, so the service would draw none; nothing stored "
                          "(--force stores it)" % (key, runtime_common.ROUTE_POLYLINE_KEY))


def cmd_param(args):
    params = Params(args.dir)
    if args.action == "path":
        print(params.path)
    elif args.action == "list":
        for key in params.all_keys():
            print(key)
    elif args.action == "get":
        value = params.get(args.key)
        if value is None:
            print("corvane param get: no setting %s in %s" % (args.key, params.path), file=sys.stderr)
            return 1
        sys.stdout.write(value.decode("utf-8", "replace"))
        if not value.endswith(b"\n"):
            sys.stdout.write("\n")
    elif args.action == "put":
        # One byte over the cap is enough to refuse: the rest of the input is never held.
        value = sys.stdin.buffer.read(MAX_VALUE_BYTES + 1) if args.value == "-" else os.fsencode(args.value)
        check_key(args.key)
        check_setting(args.key, value, args.force)
        params.put(args.key, value)
        print("corvane param put: stored %s in %s" % (args.key, params.path), file=sys.stderr)
    elif args.action == "remove":
        params.remove(args.key)
    return 0


def cmd_pub(args):
    if args.service not in SERVICES:
        raise SystemExit("unknown service %r (known: %s)" % (args.service, ", ".join(sorted(SERVICES))))
    _build(args.service, args.fields)  # check the fields before binding the endpoint
    pm = messaging.PubMaster([args.service])
    if args.count <= 0:
        print("corvane pub: sending %s at %g per second until stopped (Ctrl-C or SIGTERM)" % (args.service, args.rate),
              file=sys.stderr, flush=True)
    # Give subscribers that are already running a moment to connect.
    time.sleep(args.settle)
    sent = refused = 0
    period = 1.0 / args.rate
    deadline = time.monotonic()
    while args.count <= 0 or sent + refused < args.count:
        if pm.send(args.service, _build(args.service, args.fields)) is False:
            refused += 1
        else:
            sent += 1
        deadline += period
        if args.count > 0 and sent + refused >= args.count:
            break
        time.sleep(max(0.0, deadline - time.monotonic()))
    # Let the last frame leave the socket before the process exits.
    time.sleep(0.2)
    print("corvane pub: published %d message(s) of %s" % (sent, args.service), file=sys.stderr)
    if refused:
        print("corvane pub: %d message(s) refused as over the size limit of %s" % (refused, args.service), file=sys.stderr)
        return 1
    return 0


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
        if service not in SERVICES:
            raise SystemExit("unknown service %r (known: %s)" % (service, ", ".join(sorted(SERVICES))))
    sm = messaging.SubMaster(args.services)
    noted = set()
    seen = 0
    deadline = time.monotonic() + args.timeout if args.timeout > 0 else None
    while args.count <= 0 or seen < args.count:
        if deadline is not None and time.monotonic() >= deadline:
            break
        sm.update(100)
        for service in args.services:
            if sm.updated[service]:
                seen += 1
                print(watch_line(service, sm.logMonoTime[service], sm[service].to_dict(), noted), flush=True)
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
    return _listing("services and their fields (type):" if fields else "services (their record):", rows)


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
    p.add_argument("--dir", help="settings directory (default: CORVANE_PARAMS_DIR or the per-user store)")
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
    p.add_argument("--rate", type=float, default=1.0, metavar="HZ", help="messages per second (default 1)")
    p.add_argument("--count", type=int, default=1, metavar="N", help="how many to send; 0 for until stopped (default 1)")
    p.add_argument("--settle", type=float, default=0.5, metavar="S", help="seconds to wait for subscribers to connect (default 0.5)")
    p.set_defaults(func=cmd_pub)

    p = add("watch", "print received messages as JSON lines", """\
Prints every message received from the given services as one JSON line: the service, its
logMonoTime and its fields. Runs until stopped (Ctrl-C or SIGTERM), --count or --timeout.""")
    p.epilog = _services_listing(fields=False)
    p.add_argument("services", nargs="+", metavar="SERVICE")
    p.add_argument("--count", type=int, default=0, metavar="N", help="stop after this many messages (default: never)")
    p.add_argument("--timeout", type=float, default=0.0, metavar="S", help="stop after this many seconds (default: never)")
    p.set_defaults(func=cmd_watch)

    argv = sys.argv[1:] if argv is None else list(argv)
    if argv and argv[0] in commands:
        # Options anywhere among a command's arguments, as in `pub cvNavState --rate 5 a=1`.
        args = commands[argv[0]].parse_intermixed_args(argv[1:])
        args.command = argv[0]
    else:
        args = parser.parse_args(argv)
    if args.command == "param":
        if args.action in ("get", "put", "remove") and not args.key:
            commands["param"].error("param %s needs a key" % args.action)
        if args.action == "put" and args.value is None:
            commands["param"].error("param put needs a value (or '-' to read it from stdin)")
    if args.command == "pub" and args.rate <= 0:
        commands["pub"].error("--rate must be positive")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        return args.func(args)
    except KeyboardInterrupt:
        return 0
    except Refused as exc:
        print("corvane: %s" % exc, file=sys.stderr)
        return 2
    except (ValueError, TypeError, OSError) as exc:
        print("corvane: %s" % exc, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
