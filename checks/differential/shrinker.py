"""Shrinking: a smaller scenario that still diverges, by dropping operations, simplifying options
and replacing each spec with simpler ones."""

from .model import F, fbits

SIMPLE = (("none",), ("int", 0), F(0.0), ("str", "x"), ("bool", True))
SPEC_KINDS = frozenset(("none", "bool", "int", "float", "str", "bytes", "bytearray", "list",
                        "tuple", "iter", "gen", "dict", "sub", "route", "payload", "flags",
                        "position", "navstate", "probe", "fake", "exc", "ref"))


def _simpler(spec):
    """Smaller specs to try in place of `spec`."""
    kind = spec[0]
    if kind in ("list", "tuple", "iter", "dict", "payload", "flags") and spec[1]:
        items = list(spec[1])
        for i in range(len(items)):
            yield (kind, items[:i] + items[i + 1:])
    if kind == "probe":
        outcomes = spec[2]
        if len(outcomes) > 1:
            for name in outcomes:
                yield ("probe", spec[1], {k: v for k, v in outcomes.items() if k != name})
        for name, seq in outcomes.items():
            if len(seq) > 1:
                for i in range(len(seq)):
                    yield ("probe", spec[1], dict(outcomes, **{name: seq[:i] + seq[i + 1:]}))
    if kind == "route" and spec[1] > 2:
        yield ("route", 2, spec[2])
    if kind == "sub":
        yield spec[2]
    if kind == "exc":
        if spec[1] != "Boom":
            yield ("exc", "Boom", spec[2], spec[3])
        if spec[2] or spec[3]:
            yield ("exc", spec[1], [], [])
    if kind == "float" and spec[1] not in (0, fbits(1.0)):
        yield F(0.0)
        yield F(1.0)
    if kind == "int" and spec[1] not in (0, 1):
        yield ("int", 0)
        yield ("int", 1)
    if kind not in ("none", "ref", "float", "int", "bool", "exc", "fake"):
        for simple in SIMPLE:
            if simple != spec:
                yield simple


def _variants(node, top=False):
    """Every tree one simplification away from `node` (a spec, an op, an outcome, or a list or
    dict of them); `top` marks an op, which is simplified only within."""
    if (not top and isinstance(node, tuple) and node and isinstance(node[0], str)
            and node[0] in SPEC_KINDS):
        yield from _simpler(node)
    if isinstance(node, (tuple, list)):
        for i, child in enumerate(node):
            if isinstance(child, (tuple, list, dict)):
                op_inside = isinstance(node, tuple) and node[0] == "do" and i == 1
                for variant in _variants(child, top=op_inside):
                    copy = list(node)
                    copy[i] = variant
                    yield type(node)(copy) if isinstance(node, tuple) else copy
    elif isinstance(node, dict):
        for key, child in node.items():
            for variant in _variants(child):
                yield dict(node, **{key: variant})


def shrink(scenario, diverges, budget=3000):
    """A smaller scenario for which `diverges` still holds."""
    tries = [0]

    def still(candidate):
        if tries[0] >= budget:
            return False
        tries[0] += 1
        try:
            return diverges(candidate)
        except RecursionError:
            return False

    best = scenario
    changed = True
    while changed and tries[0] < budget:
        changed = False
        ops = best["ops"]
        size = max(1, len(ops) // 2)
        while size >= 1:
            i = 0
            while i < len(best["ops"]):
                ops = best["ops"]
                candidate = dict(best, ops=ops[:i] + ops[i + size:])
                if ops[i:i + size] and still(candidate):
                    best = candidate
                    changed = True
                else:
                    i += size
            size //= 2
        for key, simple in (("subclass", False), ("json", "real"), ("warnings", "always")):
            if best["options"].get(key) != simple:
                candidate = dict(best, options=dict(best["options"], **{key: simple}))
                if still(candidate):
                    best = candidate
                    changed = True
        for i in range(len(best["ops"])):
            for variant in _variants(best["ops"][i], top=True):
                ops = list(best["ops"])
                ops[i] = variant
                candidate = dict(best, ops=ops)
                if still(candidate):
                    best = candidate
                    changed = True
                    break
    return best
