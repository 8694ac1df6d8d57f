"""Host code that runs in the middle of a cycle and changes the world under it.

Host objects whose special methods or property getters rebind module globals, replace or
delete the daemon's attributes and methods, call the daemon's own methods, run the collector
over every container, or raise: the native module must not crash or leak, and must do exactly
what the plain-Python peer does (the same ordered log of host calls and daemon attribute
accesses, state, messages and outcome of each cycle). Nothing the module builds may be
reachable while it is incomplete.
"""

import gc
import itertools
import json
import operator
import os
import subprocess
import sys
import types
import unittest
import weakref

from recording_host import (
    GPS_SERVICE, ROUTE_PARAM, STATE_ATTRS, Boom, FakeSubMaster, RecordingHost,
    recording_subclass,
)
from checks.differential.model import Normaliser
from harness import loading

UNDER_SANITIZER = bool(os.environ.get("TARROWIND_SANITIZER"))
ROUTE_TEXT = ('{"routePolylineSimplified": [[48.1, 11.5], [48.2, 11.6]], '
              '"destinationLatitude": 48.3, "destinationLongitude": 11.7}')


class World:
    """One implementation loaded on a fresh recording host, with one hook planted."""

    def __init__(self, impl, placement, fire_on, action):
        self.action = action
        self.firing = False
        self.armed = False
        self.host = host = RecordingHost()
        # Exact types, float bits, objects by first sighting: the fuzzer's normal form.
        self.normal = Normaliser({})
        host.install()
        try:
            self.mod = loading.load(impl)
            self.mod.time = host.clock
            host.settings["NavigationDebugFlags"] = '{"allow_render": true}'
            host.settings[ROUTE_PARAM] = ROUTE_TEXT
            host.sub_items["cvNavState"] = host.nav_state(True, 180.0, "turn", 2)
            host.render_ready(position=(48.1234561, 11.5), bearing=87.25, v_ego=12.34)
            self.daemon = None
            placement(self, fire_on)
            self.daemon = recording_subclass(self.mod.NavigationRenderDaemon, host)()
            if placement is last_signature:
                self.daemon._last_signature = Hooked(self, fire_on, None)
            self.armed = True
        except BaseException:
            host.uninstall()
            raise

    def fire(self):
        # Not again from within itself: an action that calls step would meet its hook again.
        if self.firing or not self.armed:
            return
        self.firing = True
        try:
            self.action(self)
        finally:
            self.firing = False

    def cycle(self):
        try:
            self.daemon.step()
            return "ok"
        except Exception as exc:  # the failure is part of what is compared
            return exc

    def record(self, cycles):
        normal = self.normal
        outcomes = [normal(self.cycle()) for _ in range(cycles)]
        log = [(name, normal(args), normal(kwargs))
               for name, args, kwargs in self.host.log]
        state = []
        for name in STATE_ATTRS:
            try:
                state.append((name, normal(object.__getattribute__(self.daemon, name))))
            except AttributeError:
                state.append((name, "deleted"))
        messages = [normal(msg.cvNavRenderState.written()) for msg in self.host.messages]
        return log, state, messages, outcomes

    def close(self):
        self.host.uninstall()


class Hooked:
    """Stands for `value`; its special method named `fire_on` runs the world's action first."""

    def __init__(self, world, fire_on, value):
        self.world = world
        self.fire_on = fire_on
        self.value = value

    def _fire(self, name):
        if name == self.fire_on:
            self.world.fire()

    def __eq__(self, other):
        self._fire("__eq__")
        return self.value == other

    def __ne__(self, other):
        self._fire("__ne__")
        return self.value != other

    def __hash__(self):
        self._fire("__hash__")
        return hash(self.value)

    def __bool__(self):
        self._fire("__bool__")
        return bool(self.value)

    def __float__(self):
        self._fire("__float__")
        return float(self.value)

    def __round__(self, ndigits=None):
        self._fire("__round__")
        return round(self.value, ndigits)

    def __index__(self):
        self._fire("__index__")
        return operator.index(self.value)

    def __len__(self):
        self._fire("__len__")
        return len(self.value)

    def __iter__(self):
        return iter(self.value)

    def __repr__(self):
        return "<%s %r>" % (type(self).__name__, self.value)


class CollidingKey(Hooked):
    """A payload key that hashes as `value` does but equals nothing."""

    def __eq__(self, other):
        self._fire("__eq__")
        return False

    __hash__ = Hooked.__hash__


class HookedPosition:
    def __init__(self, world, latitude, longitude):
        self.world = world
        self._latitude = latitude
        self.longitude = longitude

    @property
    def latitude(self):
        self.world.fire()
        return self._latitude


# Where each kind of hook is planted, before the daemon is made.

def flags_text(w, fire_on):
    w.host.settings["NavigationDebugFlags"] = Hooked(w, fire_on, '{"allow_render": true}')


def payload_key(w, fire_on):
    # An exact dict, probed at this key first whenever the cycle reads destinationLatitude.
    payload = {CollidingKey(w, fire_on, "destinationLatitude"): "never matched"}
    payload.update(json.loads(ROUTE_TEXT))
    w.host.on("load_json_param", returns=payload)


def last_signature(w, fire_on):
    pass  # planted on the daemon once it exists


def gps_service(w, fire_on):
    w.host.gps_service = Hooked(w, fire_on, GPS_SERVICE)


def maneuver_valid(w, fire_on):
    w.host.sub_items["cvNavState"] = w.host.nav_state(Hooked(w, fire_on, True), 180.0, "turn", 2)


def maneuver_distance(w, fire_on):
    w.host.sub_items["cvNavState"] = w.host.nav_state(True, Hooked(w, fire_on, 180.0), "turn", 2)


def bearing(w, fire_on):
    w.host.render_ready(position=(48.1234561, 11.5), bearing=Hooked(w, fire_on, 87.25),
                        v_ego=12.34)


def maneuver_direction(w, fire_on):
    w.host.sub_items["cvNavState"] = w.host.nav_state(True, 180.0, "turn", Hooked(w, fire_on, 2))


def route_points(w, fire_on):
    w.host.on("payload_coords", effect=lambda value: Hooked(w, fire_on, list(value)))


def position_property(w, fire_on):
    w.host.location = (True, HookedPosition(w, 48.1234561, 11.5), 87.25, 12.34)


PLACEMENTS = [
    ("__eq__", flags_text),
    ("__eq__", payload_key),
    ("__ne__", last_signature),
    ("__hash__", gps_service),
    ("__bool__", maneuver_valid),
    ("__float__", maneuver_distance),
    ("__round__", bearing),
    ("__index__", maneuver_direction),
    ("__len__", route_points),
    ("property", position_property),
]


# What the hook does when it fires.

def rebind_globals(w):
    fake = w.host._fake
    w.mod.payload_coords = fake("payload_coords.rebound", lambda value: [[1.0, 2.0]])
    w.mod.log_issue_limited = fake("log_issue_limited.rebound")
    w.mod.time = types.SimpleNamespace(monotonic=fake("monotonic.rebound", lambda: 500.0))
    w.mod.extract_live_location_state = fake(
        "extract.rebound", lambda entry: (True, w.host.position(10.0, 20.0), 1.0, 2.0))


def replace_attributes(w):
    w.daemon.render_payload = w.host.payload({"routePolylineSimplified": [[5.0, 6.0]],
                                              "destinationLatitude": 1.5})
    w.daemon._last_position = w.host.position(1.0, 2.0)
    w.daemon.sm = FakeSubMaster(w.host, ["replaced"])
    w.daemon.debug_flags = w.host.flags({"allow_render": False})


def replace_methods(w):
    fake = w.host._fake
    w.daemon._should_publish = fake("should_publish.replaced", lambda signature: True)
    w.daemon._get_render_zoom_hint = fake("zoom.replaced", lambda v_ego, distance: 1.0)
    w.daemon._feature_enabled = fake("feature.replaced", lambda name: True)
    type(w.daemon)._nav_direction = staticmethod(fake("direction.replaced", lambda d: 7))


def delete(w):
    for name in ("render_payload", "_last_position", "debug_flags"):
        vars(w.daemon).pop(name, None)
    for name in ("payload_coords", "log_issue_limited"):
        vars(w.mod).pop(name, None)


def call_methods(w):
    d = w.daemon
    d._refresh_render_payload()
    d._render_enabled()
    d._should_publish((0,), force=True)
    d.step()


def collect(w):
    gc.collect()
    # Every item of every container the collector knows: an unfilled slot would crash here.
    sum(1 for o in gc.get_objects() if type(o) in (tuple, list) for _ in o)


def raise_boom(w):
    raise Boom("from a hook")


ACTIONS = [rebind_globals, replace_attributes, replace_methods, delete, call_methods, collect,
           raise_boom]


def compare(impl_cycles, fire_on, placement, action):
    results = []
    for impl in ("native", "peer"):
        world = World(impl, placement, fire_on, action)
        try:
            results.append(world.record(impl_cycles))
        finally:
            world.close()
    return results


class ReentrancyTest(unittest.TestCase):

    def test_same_as_the_python_peer(self):
        for fire_on, placement in PLACEMENTS:
            for action in ACTIONS:
                with self.subTest(hook=fire_on, where=placement.__name__, action=action.__name__):
                    native, peer = compare(3, fire_on, placement, action)
                    for part, ours, theirs in zip(("log", "state", "messages", "outcomes"),
                                                   native, peer):
                        self.assertEqual(ours, theirs, part)

    def test_hooks_fire_and_matter(self):
        # A guard on the table: each hook is reached, and an action that raises ends the cycle.
        for fire_on, placement in PLACEMENTS:
            with self.subTest(hook=fire_on, where=placement.__name__):
                _, _, _, outcomes = compare(1, fire_on, placement, raise_boom)[0]
                self.assertEqual(outcomes, [Normaliser({})(Boom("from a hook"))])

    def test_no_leak(self):
        cycles, limit = (20, None) if UNDER_SANITIZER else (400, 150)
        for fire_on, placement in PLACEMENTS:
            for action in ACTIONS:
                if action is collect and not UNDER_SANITIZER:
                    continue  # slow over many cycles; its paths are those of the others
                with self.subTest(hook=fire_on, where=placement.__name__, action=action.__name__):
                    world = World("native", placement, fire_on, action)
                    try:
                        with world.host.quiet():
                            for _ in range(30):
                                world.cycle()
                            gc.collect()
                            before = sys.getallocatedblocks()
                            for _ in range(cycles):
                                world.cycle()
                            gc.collect()
                            grown = sys.getallocatedblocks() - before
                    finally:
                        world.close()
                    if limit is not None:
                        self.assertLess(grown, limit, "blocks grew by %d over %d cycles"
                                        % (grown, cycles))


# A method of the class, and a host call made from inside it during step: the call unbinds the
# method from the class (the class held the only reference) and then raises.
UNBOUND_IN_ITS_CALL = (
    ("_should_publish", "time.monotonic"),
    ("_render_enabled", "safe_param_get_bool"),
    ("_refresh_debug_flags", "safe_param_get"),
)


class MethodUnboundInItsCallTest(unittest.TestCase):
    """A method replaced on its class, or deleted from it, by the host from inside its own call
    stays alive until the call returns, as a Python method does: its failure then rises as the
    host's exception, and the next cycle calls what the class holds by then."""

    def outcome(self, impl, method, host_call, how, own_dict):
        host = RecordingHost()
        host.install()
        try:
            mod = loading.load(impl)
            mod.time = host.clock
            host.render_ready()
            cls = mod.NavigationRenderDaemon
            daemon = cls()
            if own_dict:
                # A combined dict of its own, which the look-up cache vouches for on 3.13 too.
                daemon.__dict__ = dict(vars(daemon))
            for _ in range(3):  # the cache's entries filled and in use
                daemon.step()
            fired = []
            running = weakref.ref(vars(cls)[method])

            def unbind(*args, **kwargs):
                if fired:
                    return None
                if how == "replaced":
                    setattr(cls, method, lambda *a, **k: False)
                else:
                    delattr(cls, method)
                # Still alive: the running call holds it (a freed one is read on the way out).
                fired.append(running() is not None)
                raise Boom("from inside " + method)
            host.on(host_call, effect=unbind)
            outcomes = []
            for _ in range(2):
                try:
                    daemon.step()
                    outcomes.append("ok")
                except Exception as exc:  # the failure is the outcome compared
                    outcomes.append((type(exc).__name__, str(exc)))
            return fired + outcomes
        finally:
            host.uninstall()

    def test_same_as_the_python_peer(self):
        for method, host_call in UNBOUND_IN_ITS_CALL:
            for how, own_dict in itertools.product(("replaced", "deleted"), (False, True)):
                with self.subTest(method=method, how=how, own_dict=own_dict):
                    native = self.outcome("native", method, host_call, how, own_dict)
                    self.assertEqual(native[:2], [True, ("Boom", "from inside " + method)])
                    self.assertEqual(native,
                                     self.outcome("peer", method, host_call, how, own_dict))


class Snapshot:
    """Every tracked container of a type at one moment, kept alive so identities stay unique."""

    def __init__(self):
        self.taken = []

    def take(self, kind):
        self.taken.extend(o for o in gc.get_objects() if type(o) is kind)

    def holds(self, obj):
        return any(o is obj for o in self.taken)


class HalfBuiltTest(unittest.TestCase):
    """What the module hands on did not exist while host code ran during its building."""

    def setUp(self):
        self.host = RecordingHost()
        self.host.install()
        self.addCleanup(self.host.uninstall)
        self.mod = self.host.import_fresh()

    def test_signature_tuple(self):
        snapshot = Snapshot()

        class Bearing(float):
            def __round__(self, ndigits=None):
                snapshot.take(tuple)
                return round(float(self), ndigits)

        self.host.render_ready(bearing=Bearing(87.25))
        d = self.mod.NavigationRenderDaemon()
        handed = []
        d._should_publish = lambda signature: handed.append(signature)
        d.step()
        self.assertEqual(len(handed[0]), 9)
        self.assertTrue(snapshot.taken)
        self.assertFalse(snapshot.holds(handed[0]))

    def test_subscription_list(self):
        snapshot = Snapshot()
        cls = self.mod.NavigationRenderDaemon

        class Daemon(cls):
            def __getattribute__(self, name):
                if name == "gps_service":
                    snapshot.take(list)
                return object.__getattribute__(self, name)

        Daemon()
        (services,), _ = self.host.calls("SubMaster")[0]
        self.assertEqual(services, [GPS_SERVICE, "cvNavState"])
        self.assertFalse(snapshot.holds(services))

    def test_functions_complete_before_an_audit_hook_sees_them(self):
        # Making a function's code object raises an audit event; a hook can reach any tracked
        # object from there. Audit hooks stay for the process, hence a child.
        child = r"""
import gc, sys, types
seen = []
def hook(event, args):
    if event != "code.__new__":
        return
    for o in gc.get_objects():
        # The module's function type is named as Python's is.
        if type(o).__name__ == "function" and type(o) is not types.FunctionType:
            seen.append(type(o.__code__).__name__)
            try:
                o()
            except TypeError as exc:
                seen.append(type(exc).__name__)
sys.addaudithook(hook)
from recording_host import RecordingHost
host = RecordingHost()
host.install()
host.import_fresh()
print(len(seen), sorted(set(seen)))
"""
        done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True,
                              timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        count, kinds = done.stdout.split(" ", 1)
        self.assertGreater(int(count), 0)
        self.assertEqual(kinds.strip(), "['TypeError', 'code']")


if __name__ == "__main__":
    unittest.main()
