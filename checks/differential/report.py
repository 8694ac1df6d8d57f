"""Printing: a scenario as readable lines, and where two records first differ."""

from .model import from_bits

def show_spec(spec):
    kind = spec[0]
    if kind == "none":
        return "None"
    if kind in ("bool", "int", "str", "bytes"):
        return repr(spec[1])
    if kind == "float":
        value = from_bits(spec[1])
        if value != value:
            return "nan(0x%016x)" % spec[1]
        return repr(value)
    if kind == "bytearray":
        return "bytearray(%r)" % (spec[1],)
    if kind in ("list", "tuple", "iter"):
        inner = ", ".join(show_spec(item) for item in spec[1])
        return {"list": "[%s]", "tuple": "(%s,)" if len(spec[1]) == 1 else "(%s)",
                "iter": "iter([%s])"}[kind] % inner
    if kind in ("dict", "payload", "flags"):
        inner = ", ".join("%s: %s" % (show_spec(k), show_spec(v)) for k, v in spec[1])
        return "{%s}" % inner if kind == "dict" else "%s({%s})" % (kind, inner)
    if kind == "sub":
        return "%s(%s)" % (spec[1], show_spec(spec[2]))
    if kind == "route":
        return "route(%d points)" % spec[1]
    if kind == "position":
        return "Position(%s, %s)" % (show_spec(spec[1]), show_spec(spec[2]))
    if kind == "navstate":
        return "NavState(valid=%s, distance=%s, type=%s, direction=%s)" % tuple(
            show_spec(item) for item in spec[1:])
    if kind == "gen":
        text = "generator of [%s]" % ", ".join(show_spec(item) for item in spec[1])
        return text + (", then raise %s" % show_spec(spec[2]) if spec[2] else "")
    if kind == "probe":
        shown = ("%s(%s), " % (spec[1][0], show_spec(spec[1][1]))) if spec[1] else ""
        return "Probe(%s%s)" % (shown, ", ".join(
            "%s=[%s]" % (name, ", ".join(show_outcome(o) for o in seq))
            for name, seq in spec[2].items()))
    if kind == "fake":
        return "<recorded callable %s>" % spec[1]
    if kind == "exc":
        text = "%s(%s)" % (spec[1], ", ".join(show_spec(a) for a in spec[2]))
        return text + (" with notes %r" % (spec[3],) if spec[3] else "")
    if kind == "ref":
        return spec[1]
    return repr(spec)


def show_outcome(outcome):
    if outcome[0] == "ret":
        return "return " + show_spec(outcome[1])
    if outcome[0] == "raise":
        return "raise " + show_spec(outcome[1])
    if outcome[0] == "do":
        return "%s, then %s" % (show_op(outcome[1]), show_outcome(outcome[2]))
    return "as usual"


def show_op(op):
    kind = op[0]
    if kind == "new":
        return "d = NavigationRenderDaemon()"
    if kind == "call":
        _, target, method, args, kwargs = op
        shown = [show_spec(a) for a in args] + ["%s=%s" % (k, show_spec(v)) for k, v in kwargs]
        return "%s.%s(%s)" % ("d" if target == "self" else "NavigationRenderDaemon", method,
                              ", ".join(shown))
    if kind == "main":
        return "main(%s) with keep_time raising StopLoop at call %d" % (
            ", ".join(show_spec(a) for a in op[2]), op[1])
    if kind == "setting":
        if op[2] is None:
            return "setting %r removed" % (op[1],)
        return "setting %r = %s" % (op[1], show_spec(op[2]))
    if kind == "on":
        return "%s gives: %s" % (op[1], "; ".join(show_outcome(o) for o in op[2]))
    if kind == "fault":
        return "%s raises %s at its use number %d" % (op[1], show_spec(op[3]), op[2])
    if kind == "location":
        return "extract_live_location_state returns %s" % show_spec(op[1])
    if kind == "subitem":
        return "sm[%s] = %s" % ("gps_service" if op[1] == "gps" else "'cvNavState'",
                                show_spec(op[2]))
    if kind == "clock":
        return "time.monotonic() now reads %s" % show_spec(op[1])
    if kind == "global":
        return ("del module.%s" % op[1] if op[2] is None
                else "module.%s = %s" % (op[1], show_spec(op[2])))
    if kind == "builtin":
        return "builtins.%s = %s" % (op[1], show_spec(op[2]))
    if kind == "import":
        text = "import the module afresh"
        if op[2] is not None:
            text += " as __main__ (keep_time raising StopLoop at call %d)" % op[2]
        if op[1] is not None:
            text += " with %s.%s missing" % op[1]
        return text
    if kind == "attr":
        return ("del d.%s" % op[1] if op[2] is None
                else "d.%s = %s" % (op[1], show_spec(op[2])))
    if kind == "unbind":
        return ("del NavigationRenderDaemon.%s" % op[1] if op[2] == "deleted"
                else "NavigationRenderDaemon.%s = a recorded function" % op[1])
    if kind == "unwatch":
        return "another extension unwatches the module's %s with the load's watcher id" % (
            "namespace" if op[1] == "globals" else "builtins")
    if kind == "mutate":
        action = op[2]
        where = "d." + op[1] if op[1] not in ("location", "nav_state") else op[1]
        if action[0] == "set":
            return "%s[%s] = %s, in place" % (where, show_spec(action[1]), show_spec(action[2]))
        if action[0] == "del":
            return "del %s[%s], in place" % (where, show_spec(action[1]))
        return "%s.clear(), in place" % where
    return repr(op)


def show_scenario(scenario):
    lines = ["options: %s" % ", ".join("%s=%s" % kv for kv in sorted(scenario["options"].items()))]
    lines += ["%3d  %s" % (i + 1, show_op(op)) for i, op in enumerate(scenario["ops"])]
    return "\n".join(lines)


# Known faults of the module, fixed elsewhere: a divergence that shows one is marked as such.
KNOWN = (("RecursionError", "no recursion check in calls through the module's functions"),)


def known_fault(found):
    text = repr(found[1:])
    return next((why for mark, why in KNOWN if mark in text), None)


def show_divergence(found, names=("native", "peer"), context=3):
    index, a, b = found
    lines = ["first difference at record %d:" % index]
    why = known_fault(found)
    if why:
        lines.insert(0, "known fault: " + why)
    for i in range(max(0, index - context), index):
        lines.append("   both   %s" % (_short(a[i]),))
    for name, records in zip(names, (a, b)):
        shown = records[index] if index < len(records) else "(record ends)"
        lines.append("  %-6s  %s" % (name, _short(shown)))
    return "\n".join(lines)


def _short(record, limit=400):
    text = repr(record)
    return text if len(text) <= limit else text[:limit] + "..."


def report(scenario, found, names=("native", "peer")):
    return "%s\n%s" % (show_scenario(scenario), show_divergence(found, names))
