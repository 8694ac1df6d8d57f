"""Name look-ups stay exactly the generic ones while the module caches them.

Each case warms the native look-up on a daemon (so that whatever the module keeps is filled),
changes something between two calls, and compares what the next native call sees with what
Python's own look-up gives for the same name at the same moment.
"""

import builtins
import ctypes
import gc
import itertools
import os
import sys
import types
import unittest

from build_options import cache_built_in
from harness import loading
from recording_host import MODULE_NAME, RUNTIME_NAME, HostTestCase

try:
    import _testcapi
    from dict_watchers import (free_dict_watchers, release_dict_watchers, take_free_dict_watchers,
                               watchers_taken_by)
except ImportError:  # pragma: no cover - the interpreter here has it
    _testcapi = None

WARM = 4  # enough calls for any cache to have filled


def outcome(fn):
    """What fn() gives: ("ok", value) or ("raises", type, message)."""
    try:
        return ("ok", fn())
    except Exception as e:  # noqa: BLE001 - the failure is what is compared
        return ("raises", type(e), str(e))


class StrSub(str):
    pass


class NoisyKey:
    """A key equal to a name and hashing like it, that counts its comparisons."""

    def __init__(self, name, calls):
        self.name = name
        self.calls = calls

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        self.calls.append(other)
        return False


class CacheTestCase(HostTestCase):

    def setUp(self):
        # Loads of earlier tests hold watcher ids until the collector frees them.
        gc.collect()
        super().setUp()
        self.clock = self.use_fake_clock(100.0)
        self.d = self.daemon()
        self.cls = self.mod.NavigationRenderDaemon

    def warm(self, fn):
        for _ in range(WARM):
            fn()


@unittest.skipIf(_testcapi is None, "needs _testcapi")
class AttributeReadCases(CacheTestCase):
    """`_feature_enabled` reads `debug_flags` from the instance at each call."""

    def native(self):
        return outcome(lambda: self.d._feature_enabled("flag"))

    def generic(self):
        return outcome(lambda: bool(getattr(self.d, "debug_flags").get("flag", True)))

    def cases(self):
        d, cls = self.d, self.cls
        off = {"flag": False}
        on = {"flag": True}

        def replace_dict(kind):
            def change():
                d.__dict__ = kind(d.__dict__, debug_flags=off)
            return change

        class DictSub(dict):
            pass

        class Descriptor:
            def __get__(self, obj, owner=None):
                return off

        class Sub(cls):
            pass

        def add_set_to_descriptor():
            cls.debug_flags = Descriptor()
            self.warm(self.native)   # instance dict still wins over the non-data descriptor
            Descriptor.__set__ = lambda self, obj, value: None

        class DataModule(types.ModuleType):
            def __get__(self, obj, owner=None):
                return off

            def __set__(self, obj, value):
                pass

        def module_on_class_turns_data_descriptor():
            # Its type, ModuleType, is immutable; the module's __class__ is not.
            module = types.ModuleType("flags")
            cls.debug_flags = module
            self.warm(self.native)
            module.__class__ = DataModule

        def free_and_reuse():
            del self.d
            gc.collect()
            self.d = self.mod.NavigationRenderDaemon()
            self.d.debug_flags = off

        def shared_dict():
            other = self.mod.NavigationRenderDaemon()
            other.__dict__ = d.__dict__
            other.__dict__["debug_flags"] = off

        def rebase():
            class Plain(cls):
                pass

            class WithProperty(cls):
                debug_flags = property(lambda self: off)

            d.__class__ = Plain
            self.warm(self.native)
            Plain.__bases__ = (WithProperty,)

        def set_after_dict_replaced():
            # A combined dict, which the cache vouches for on every interpreter.
            d.__dict__ = dict(d.__dict__)
            self.warm(self.native)
            d.debug_flags = off

        return [
            ("set on the instance", lambda: setattr(d, "debug_flags", off)),
            ("set on the instance after __dict__ was replaced", set_after_dict_replaced),
            ("another attribute added, then set", lambda: (setattr(d, "other", 1),
                                                           setattr(d, "debug_flags", off))),
            ("deleted from the instance", lambda: delattr(d, "debug_flags")),
            ("deleted, then a class attribute", lambda: (delattr(d, "debug_flags"),
                                                         setattr(cls, "debug_flags", off))),
            ("class attribute shadowed by a new instance attribute",
             lambda: (setattr(cls, "debug_flags", on), delattr(d, "debug_flags"),
                      self.warm(self.native), setattr(d, "debug_flags", off))),
            ("__dict__ replaced", replace_dict(dict)),
            ("__dict__ replaced by a dict subclass", replace_dict(DictSub)),
            ("__dict__ shared with another instance", shared_dict),
            ("__dict__ cleared", lambda: d.__dict__.clear()),
            ("__dict__ updated", lambda: d.__dict__.update(debug_flags=off)),
            ("__dict__ |=", lambda: d.__dict__.__ior__({"debug_flags": off})),
            ("__dict__ setdefault after pop",
             lambda: (d.__dict__.pop("debug_flags"), d.__dict__.setdefault("debug_flags", off))),
            ("__dict__ popitem", lambda: [d.__dict__.popitem() for _ in range(len(d.__dict__))]),
            ("a str-subclass key replaces the value",
             lambda: d.__dict__.__setitem__(StrSub("debug_flags"), off)),
            ("a non-str key added", lambda: d.__dict__.__setitem__(1, 2)),
            ("a runtime-built equal key",
             lambda: d.__dict__.__setitem__("".join(["debug", "_flags"]), off)),
            ("__class__ reassigned to a subclass with a property",
             lambda: (setattr(Sub, "debug_flags", property(lambda self: off)),
                      setattr(d, "__class__", Sub))),
            ("a property added to the class", lambda: setattr(
                cls, "debug_flags", property(lambda self: off))),
            ("a descriptor's type gains __set__", add_set_to_descriptor),
            ("a module on the class turns into a data descriptor",
             module_on_class_turns_data_descriptor),
            ("__bases__ reassigned to a base with a property", rebase),
            ("__getattribute__ added to the class", lambda: setattr(
                cls, "__getattribute__",
                lambda self, name: off if name == "debug_flags" else object.__getattribute__(
                    self, name))),
            ("__getattr__ added, attribute deleted",
             lambda: (setattr(cls, "__getattr__", lambda self, name: off),
                      delattr(d, "debug_flags"))),
            ("object freed and a new one made", free_and_reuse),
            ("value replaced by the same object", lambda: setattr(d, "debug_flags",
                                                                   d.debug_flags)),
            # From 3.13 a dict made from inline values shares them until it is combined.
            ("__dict__ made, then set on the instance",
             lambda: (vars(d), self.warm(self.native), setattr(d, "debug_flags", off))),
            ("__dict__ made, then set through it",
             lambda: (vars(d), self.warm(self.native), vars(d).__setitem__("debug_flags", off))),
            ("more attributes than the shared keys hold, then set",
             lambda: ([setattr(d, "extra%d" % i, i) for i in range(40)],
                      self.warm(self.native), setattr(d, "debug_flags", off))),
        ]

    def test_reads_match_the_generic_lookup(self):
        for index in itertools.count():
            self.doCleanups()
            self.setUp()
            cases = self.cases()
            if index == len(cases):
                break
            label, change = cases[index]
            with self.subTest(label):
                self.d.debug_flags = {"flag": True}
                self.warm(self.native)
                change()
                for _ in range(3):
                    self.assertEqual(self.native(), self.generic())

    def test_many_instances_in_turn(self):
        # More objects than the cache keeps, each read in turn, then each changed.
        daemons = [self.mod.NavigationRenderDaemon() for _ in range(150)]
        for i, d in enumerate(daemons):
            d.debug_flags = {"flag": i % 2 == 0}
        for _ in range(3):
            for d in daemons:
                self.warm(lambda: d._feature_enabled("flag"))
        for i, d in enumerate(daemons):
            if i % 3 == 0:
                d.debug_flags["flag"] = not d.debug_flags["flag"]
            elif i % 3 == 1:
                d.debug_flags = {"flag": i % 2 == 1}
        for d in daemons + daemons[::-1]:
            self.assertIs(d._feature_enabled("flag"), bool(d.debug_flags.get("flag", True)))

    def test_objects_that_live_for_one_call(self):
        # One new daemon per call, most at the address of the one just freed: the cache may
        # stop filling their type, and must answer each of them, and a daemon that stays, as
        # the generic path does, also once the class changes.
        for i in range(6):
            d = self.mod.NavigationRenderDaemon()
            d.debug_flags = {"flag": i % 2 == 0}
            self.assertIs(d._feature_enabled("flag"), i % 2 == 0)
            del d
            gc.collect()
        changes = [
            ("instance attribute replaced", lambda: setattr(self.d, "debug_flags", {})),
            ("a property added to the class", lambda: setattr(
                self.cls, "debug_flags", property(lambda self: {"flag": False}))),
        ]
        self.d.debug_flags = {"flag": True}
        for label, change in changes:
            with self.subTest(label):
                self.warm(self.native)
                change()
                self.assertEqual(self.native(), self.generic())

    def test_missing_attribute_raises_as_generic(self):
        self.d.debug_flags = {}
        self.warm(self.native)
        del self.d.debug_flags
        native = self.native()
        self.assertEqual(native[:2], ("raises", AttributeError))
        self.assertEqual(native, self.generic())

    def test_getter_mutating_the_class_during_a_read(self):
        d, cls = self.d, self.cls
        seen = []

        class Mutating:
            def __get__(self, obj, owner=None):
                seen.append(1)
                del cls.debug_flags
                d.__dict__["debug_flags"] = {"flag": False}
                return {"flag": True}

            def __set__(self, obj, value):
                pass

        self.warm(self.native)
        cls.debug_flags = Mutating()
        self.assertEqual(self.native(), ("ok", True))
        self.assertEqual(self.native(), ("ok", False))
        self.assertEqual(self.native(), self.generic())
        self.assertEqual(len(seen), 1)


@unittest.skipIf(_testcapi is None, "needs _testcapi")
class MethodAndStoreCases(CacheTestCase):

    def setUp(self):
        super().setUp()
        self.mod.safe_param_get_bool = lambda params, key, default: True
        self.d.debug_flags = {}

    def method_cases(self, recorded):
        d, cls = self.d, self.cls
        return [
            ("instance attribute shadows the method", lambda: setattr(d, "_feature_enabled",
                                                                     recorded)),
            ("method replaced on the class", lambda: setattr(
                cls, "_feature_enabled", lambda self, name: recorded(name))),
            ("method replaced by a staticmethod", lambda: setattr(
                cls, "_feature_enabled", staticmethod(recorded))),
            ("method replaced by a plain callable attribute", lambda: setattr(
                cls, "_feature_enabled", recorded)),
            ("method deleted", lambda: delattr(cls, "_feature_enabled")),
        ]

    def test_method_lookup_follows_instance_and_class(self):
        calls = []

        def recorded(name):
            calls.append(name)
            return False

        for index in itertools.count():
            self.doCleanups()
            self.setUp()
            cases = self.method_cases(recorded)
            if index == len(cases):
                break
            label, change = cases[index]
            with self.subTest(label):
                self.warm(self.d._render_enabled)
                calls.clear()
                change()
                native = outcome(self.d._render_enabled)
                native_calls = list(calls)
                calls.clear()
                generic = outcome(lambda: self.d._feature_enabled("allow_render") and
                                  self.d._feature_enabled("allow_on_screen_navigation"))
                self.assertEqual(native, generic)
                self.assertEqual(native_calls, calls)

    def test_colliding_keys_are_compared_as_often_as_generic(self):
        # A probe past a key whose __eq__ runs code is observable: no cached answer may skip
        # one. Method look-ups probe the instance dict for a name it lacks; a global found
        # among the builtins was first looked for in the module namespace.
        def method_lookups():
            return self.d._render_enabled

        def global_lookups():
            return lambda: self.d._should_publish(self.d._last_signature)

        cases = [
            ("instance dict", lambda: self.d.__dict__, "_feature_enabled", method_lookups,
             lambda: (self.d._feature_enabled, self.d._feature_enabled)),
            ("module namespace", lambda: vars(self.mod), "NAV_RENDER_DORMANT_PUBLISH_S",
             global_lookups, lambda: vars(self.mod).get("NAV_RENDER_DORMANT_PUBLISH_S")),
        ]
        for label, namespace, name, native, generic in cases:
            with self.subTest(label):
                if name in namespace():
                    self.set_builtin(name, namespace().pop(name))
                run = native()
                self.warm(run)
                calls = []
                namespace()[NoisyKey(name, calls)] = None
                calls.clear()
                self.warm(run)
                native_calls = len(calls)
                calls.clear()
                self.warm(generic)
                self.assertGreater(len(calls), 0)
                self.assertEqual(native_calls, len(calls))

    def test_store_goes_through_a_data_descriptor_added_later(self):
        stored = []

        class StoringModule(types.ModuleType):
            def __get__(self, obj, owner=None):
                return None

            def __set__(self, obj, value):
                stored.append(value)

        def module_turns_data_descriptor():
            module = types.ModuleType("signature")
            self.cls._last_signature = module
            self.warm(lambda: self.d._should_publish((1,)))
            module.__class__ = StoringModule

        cases = [
            ("a property added to the class", lambda: setattr(
                self.cls, "_last_signature",
                property(lambda self: None, lambda self, value: stored.append(value)))),
            ("a module on the class turns into one", module_turns_data_descriptor),
        ]
        for label, change in cases:
            with self.subTest(label):
                self.doCleanups()
                self.setUp()
                stored.clear()
                self.warm(lambda: self.d._should_publish((1,)))
                change()
                self.clock.now += 10
                self.assertIs(self.d._should_publish((2,)), True)
                self.assertEqual(stored, [(2,)])
                self.assertEqual(vars(self.d)["_last_signature"], (1,))

    def test_stores_land_in_the_current_dict(self):
        self.warm(lambda: self.d._should_publish((1,)))
        old = self.d.__dict__
        self.d.__dict__ = dict(old)
        self.clock.now += 10
        self.d._should_publish((3,))
        self.assertEqual(self.d.__dict__["_last_signature"], (3,))
        self.assertEqual(old["_last_signature"], (1,))

    def test_store_of_the_same_object_and_of_an_equal_one(self):
        sig = (1, 2.0)
        self.warm(lambda: self.d._should_publish(sig))
        equal = (1, 2.0)
        self.clock.now += 10
        self.d._should_publish(equal)
        self.assertIs(self.d._last_signature, equal)


class FreshMessageCases(CacheTestCase):
    """A new message and record in every publishing cycle, freed once sent: after a few cycles
    the cache stops filling the record's type and stores into its inline values itself."""

    CYCLES = 40

    def publish_cycles(self, make_record, change=None, fields=None, message_class=None):
        """What each cycle's record holds when sent, in order (`fields` of the record, by
        default its __dict__'s items); `change` runs halfway."""
        class Message:
            pass

        message_class = message_class or Message
        fields = fields or (lambda record: list(vars(record).items()))

        def new_message(service):
            record = make_record()
            msg = message_class()
            setattr(msg, service, record)
            return msg

        sent = []

        def send(service, msg):
            sent.append(fields(getattr(msg, service)))

        self.mod.messaging = types.SimpleNamespace(new_message=new_message)
        self.d.pm = types.SimpleNamespace(send=send)
        for cycle in range(self.CYCLES):
            if cycle == self.CYCLES // 2 and change is not None:
                change()
            self.clock.now += 1000.0  # past the dormant interval: every cycle publishes
            self.d.step()
            gc.collect()
        self.assertEqual(len(sent), self.CYCLES)
        return sent

    @staticmethod
    def record_class():
        class Record:
            def init(self, name, size):
                setattr(self, name, [])
        return Record

    def test_records_hold_what_the_generic_stores_leave(self):
        # The first cycle's record is written on the generic path: every later one must hold
        # the same fields in the same order.
        Record = self.record_class()

        def dict_made_first():
            record = Record()
            vars(record)
            return record

        cases = [
            ("values beside the object", Record),
            ("dict made before the stores", dict_made_first),
            ("a class attribute of another name added halfway", Record,
             lambda: setattr(Record, "unrelated", 1)),
        ]
        for label, make, *change in cases:
            with self.subTest(label):
                sent = self.publish_cycles(make, *change)
                self.assertGreater(len(sent[0]), 4)
                for cycle, fields in enumerate(sent):
                    self.assertEqual(fields, sent[0], "cycle %d" % cycle)

    def test_records_of_every_shape_hold_what_the_generic_stores_leave(self):
        # Shapes whose attribute rule the type decides for every instance, and one whose dict
        # sits at a fixed offset of its own: the first cycles take the generic path, the later
        # ones whatever the cache decides, and each change halfway moves the type's tag.
        names = ("active", "bearingDeg", "zoomHint", "currentLatitude", "currentLongitude",
                 "routePolylineSimplified", "nextManeuverLatitude", "nextManeuverLongitude",
                 "nextManeuverType", "nextManeuverDirection", "nextManeuverDistance",
                 "destinationLatitude", "destinationLongitude")

        def init_list(self, name, size):
            setattr(self, name, [])

        class TupleRecord(tuple):
            """Its dict at a computed offset, made by the first store."""
            init = init_list

        class ExceptionRecord(Exception):
            """Its dict at a fixed tp_dictoffset of its C base."""
            init = init_list

        class HeldRecord:
            """Its own attribute get and set over a dict it holds."""
            init = init_list

            def __init__(self):
                object.__setattr__(self, "held", {})

            def __setattr__(self, name, value):
                self.held[name] = value

            def __getattr__(self, name):
                try:
                    return self.held[name]
                except KeyError:
                    raise AttributeError(name) from None

        class SlotRecord:
            """No dict: every field a member descriptor."""
            __slots__ = names
            init = init_list

        class SlotMessage:
            __slots__ = ("cvNavRenderState",)

        def slot_fields(record):
            return [(name, getattr(record, name)) for name in names if hasattr(record, name)]

        def retype(cls, name, value):
            return lambda: setattr(cls, name, value)

        logged = []
        cases = [
            ("dict at a computed offset", TupleRecord, None, None, None),
            ("dict at a computed offset, a data descriptor added halfway", TupleRecord, None,
             None, retype(TupleRecord, "zoomHint", property(lambda self: 0.0,
                                                            lambda self, v: logged.append(v)))),
            ("dict at tp_dictoffset", ExceptionRecord, None, None, None),
            ("dict at tp_dictoffset, a data descriptor added halfway", ExceptionRecord, None,
             None, retype(ExceptionRecord, "zoomHint",
                          property(lambda self: 0.0, lambda self, v: logged.append(v)))),
            ("its own __setattr__", HeldRecord, lambda r: list(r.held.items()), None, None),
            ("its own __setattr__, replaced halfway", HeldRecord,
             lambda r: list(r.held.items()), None,
             retype(HeldRecord, "__setattr__",
                    lambda self, name, value: self.held.__setitem__(name, ("v", value)))),
            ("no dict", SlotRecord, slot_fields, None, None),
            ("a member-descriptor message", self.record_class(), None, SlotMessage, None),
        ]
        for label, make, fields, message_class, change in cases:
            with self.subTest(label):
                logged.clear()
                sent = self.publish_cycles(make, change, fields, message_class)
                generic = sent[0]
                self.assertGreater(len(generic), 4)
                half = self.CYCLES // 2
                for cycle, held in enumerate(sent):
                    if change is not None and cycle == half:
                        # The generic store's result after the change, every cycle alike.
                        generic = held
                    self.assertEqual(held, generic, "cycle %d" % cycle)
                if label.endswith("replaced halfway"):
                    self.assertTrue(all(value[0] == "v" for _, value in sent[-1]))
                if "data descriptor" in label:
                    self.assertEqual(len(logged), self.CYCLES - half)
                    self.assertNotIn("zoomHint", dict(sent[-1]))

    def test_a_descriptor_added_halfway_takes_the_stores(self):
        Record = self.record_class()
        stored = []
        sent = self.publish_cycles(Record, lambda: setattr(
            Record, "bearingDeg", property(lambda self: 0.0, lambda self, value: stored.append(value))))
        half = self.CYCLES // 2
        self.assertTrue(all("bearingDeg" in dict(fields) for fields in sent[:half]))
        self.assertFalse(any("bearingDeg" in dict(fields) for fields in sent[half:]))
        self.assertEqual(len(stored), self.CYCLES - half)


class ItemCases(CacheTestCase):
    """`_feature_enabled` reads its flag with get() on the exact dict in `debug_flags`."""

    def native(self):
        return outcome(lambda: self.d._feature_enabled("flag"))

    def generic(self):
        return outcome(lambda: bool(self.d.debug_flags.get("flag", True)))

    def test_item_reads_match_the_generic_lookup(self):
        def cases(flags):
            return [
                ("value replaced", lambda: flags.__setitem__("flag", False)),
                ("key deleted", lambda: flags.__delitem__("flag")),
                ("key deleted then added again", lambda: (
                    flags.__delitem__("flag"), self.warm(self.native),
                    flags.__setitem__("flag", False))),
                ("cleared", flags.clear),
                ("updated from another dict", lambda: flags.update({"flag": False})),
                ("popped", lambda: flags.pop("flag")),
                ("popitem", flags.popitem),
                ("setdefault after pop", lambda: (flags.pop("flag"),
                                                  flags.setdefault("flag", 0))),
                ("a runtime-built equal key", lambda: flags.__setitem__(
                    "".join(["fl", "ag"]), False)),
                ("a str-subclass key", lambda: flags.__setitem__(StrSub("flag"), False)),
                ("a non-str key added", lambda: flags.__setitem__(1, 1)),
                ("the dict freed and a new one made", lambda: setattr(
                    self.d, "debug_flags", {"flag": False})),
            ]

        for index in itertools.count():
            self.doCleanups()
            self.setUp()
            flags = self.d.debug_flags = {"flag": True, "other": 1}
            listed = cases(flags)
            if index == len(listed):
                break
            label, change = listed[index]
            with self.subTest(label):
                self.warm(self.native)
                change()
                del flags
                for _ in range(3):
                    self.assertEqual(self.native(), self.generic())


class SubscriberCases(CacheTestCase):
    """`step` calls `sm.update(0)` and reads `sm[gps_service]` and `sm["cvNavState"]`. With a dict
    subclass as `sm`, the update is answered by the class while the instance holds no attribute,
    and the subscripts by dict's own __getitem__ while the class keeps it."""

    def subscriber(self, log):
        host = self.host

        class Subscriber(dict):
            update = staticmethod(lambda n: log.append(("update", n)))

        sm = Subscriber({host.gps_service: host.sub_items[host.gps_service],
                         "cvNavState": host.sub_items["cvNavState"]})
        return Subscriber, sm

    def test_follows_the_class_and_the_instance(self):
        log = []
        gps = self.host.gps_service

        def logged(label):
            return lambda *args: log.append((label,) + args[1:])

        def getitem(sub, key):
            log.append(("getitem", key))
            return dict.__getitem__(sub, key)

        def missing(sub, key):
            log.append(("missing", key))
            return self.host.sub_items[key]

        cases = [
            ("nothing changed", lambda cls, sm: None),
            ("__getitem__ defined on the class", lambda cls, sm: setattr(
                cls, "__getitem__", getitem)),
            ("an entry gone and __missing__ defined", lambda cls, sm: (
                dict.__delitem__(sm, gps), setattr(cls, "__missing__", missing))),
            ("an entry gone", lambda cls, sm: dict.__delitem__(sm, "cvNavState")),
            ("update set on the instance", lambda cls, sm: setattr(
                sm, "update", lambda n: log.append(("instance update", n)))),
            ("update replaced on the class", lambda cls, sm: setattr(
                cls, "update", logged("class update"))),
            ("update deleted from the class", lambda cls, sm: delattr(cls, "update")),
        ]
        for label, change in cases:
            with self.subTest(label):
                cls, sm = self.subscriber(log)
                self.d.sm = sm
                self.warm(self.d.step)
                change(cls, sm)
                log.clear()
                native = outcome(self.d.step)
                native_log = list(log)
                log.clear()
                generic = outcome(lambda: (sm.update(0), sm[gps], sm["cvNavState"]) and None)
                self.assertEqual(native, generic)
                self.assertEqual(native_log, log)


class KeywordDefaultCases(CacheTestCase):
    """A keyword-only default is read from the function's __kwdefaults__ at each call."""

    def test_in_place_changes_are_seen(self):
        fn = self.cls._should_publish
        signature = (True,)
        call = lambda: outcome(lambda: self.d._should_publish(signature))  # noqa: E731
        self.warm(call)
        # Recorded by the first call, and the clock stands still: not forced, no publish.
        self.assertEqual(call(), ("ok", False))
        fn.__kwdefaults__["force"] = True
        self.assertEqual(call(), ("ok", True))
        del fn.__kwdefaults__["force"]
        self.assertEqual(call(), ("raises", TypeError, "NavigationRenderDaemon._should_publish() "
                                  "missing 1 required keyword-only argument: 'force'"))
        fn.__kwdefaults__[StrSub("force")] = True
        self.assertEqual(call(), ("ok", True))


class SignatureComparisonCases(CacheTestCase):
    """`_should_publish` compares the signature with the recorded one by the host's `!=`."""

    def test_against_the_generic_inequality(self):
        nan = float("nan")

        class Float(float):
            def __eq__(self, other):
                return True
            __hash__ = float.__hash__

        class Failing:
            def __eq__(self, other):
                raise ZeroDivisionError("compared")

        class Equal:
            def __eq__(self, other):
                return True

        failing = Failing()
        pairs = [
            ((1.0, 2.0), (1.0, 2.0)),
            ((1.0, 2.0), (1.0, 2.5)),
            ((1.0,), (1.0, 2.0)),
            ((1.0, 2.0), (1.0,)),
            ((), ()),
            ((nan,), (nan,)),
            ((nan,), (float("nan"),)),
            ((0.0,), (-0.0,)),
            ((1, True), (1.0, 1)),
            ((True, 2.0), (1, 2.0)),
            ((Float(1.0),), (5.0,)),
            ((5.0,), (Float(1.0),)),
            (((1.0, 2.0),), ((1.0, 2.0),)),
            ((Equal(),), (object(),)),
            ((1.0, failing), (1.0, failing)),
            ((1.0, failing), (1.0, 3.0)),
            ((1.0, 2.0), None),
            ([1.0], [1.0]),
        ]
        for recorded, signature in pairs:
            with self.subTest(recorded=recorded, signature=signature):
                self.d._last_signature = recorded
                self.d._last_publish = self.clock.now
                generic = outcome(lambda: bool(signature != recorded))
                native = outcome(lambda: self.d._should_publish(signature))
                self.assertEqual(native, generic)


@unittest.skipIf(_testcapi is None, "needs _testcapi")
class GlobalCases(CacheTestCase):
    """`_should_publish` resolves `time` and `NAV_RENDER_DORMANT_PUBLISH_S` at each call."""

    def native(self):
        return outcome(lambda: self.d._should_publish(self.d._last_signature))

    def generic(self):
        def run():
            g = vars(self.mod)
            def resolve(name):
                if name in g:
                    return g[name]
                if hasattr(builtins, name):
                    return getattr(builtins, name)
                raise NameError("name %r is not defined" % name)
            now = resolve("time").monotonic()
            return now - self.d._last_publish >= resolve("NAV_RENDER_DORMANT_PUBLISH_S")
        return outcome(run)

    def global_cases(self):
        g = vars(self.mod)
        fast = type(self.clock)(self.host, 1000.0)

        def exec_store():
            exec("NAV_RENDER_DORMANT_PUBLISH_S = 10 ** 9", g)

        return [
            ("global rebound", lambda: setattr(self.mod, "time", fast)),
            ("global deleted", lambda: delattr(self.mod, "NAV_RENDER_DORMANT_PUBLISH_S")),
            ("global deleted, then a builtin", lambda: (
                delattr(self.mod, "NAV_RENDER_DORMANT_PUBLISH_S"),
                self.set_builtin("NAV_RENDER_DORMANT_PUBLISH_S", 10 ** 9))),
            ("builtin shadowed by a new global", lambda: (
                delattr(self.mod, "NAV_RENDER_DORMANT_PUBLISH_S"),
                self.set_builtin("NAV_RENDER_DORMANT_PUBLISH_S", 10 ** 9),
                self.warm(self.native),
                setattr(self.mod, "NAV_RENDER_DORMANT_PUBLISH_S", -1.0))),
            ("builtin changed", lambda: (
                delattr(self.mod, "NAV_RENDER_DORMANT_PUBLISH_S"),
                self.set_builtin("NAV_RENDER_DORMANT_PUBLISH_S", 10 ** 9),
                self.warm(self.native),
                self.set_builtin("NAV_RENDER_DORMANT_PUBLISH_S", -1.0))),
            ("globals().update", lambda: g.update(time=fast)),
            ("globals().clear", lambda: g.clear()),
            ("exec storing a global", exec_store),
            ("a non-str key in the globals", lambda: g.__setitem__(1, 1)),
            ("a str-subclass key rebinding the name", lambda: g.__setitem__(
                StrSub("time"), fast)),
        ]

    def test_globals_match_the_generic_lookup(self):
        for index in itertools.count():
            self.doCleanups()
            self.setUp()
            cases = self.global_cases()
            if index == len(cases):
                break
            label, change = cases[index]
            with self.subTest(label):
                self.d._should_publish((0,))
                self.warm(self.native)
                change()
                for _ in range(3):
                    # The call records a publish: the generic answer is taken first.
                    expected = self.generic()
                    self.assertEqual(self.native(), expected)
                    self.clock.now += 0.7


@unittest.skipIf(_testcapi is None, "needs _testcapi")
class WatcherIdCases(HostTestCase):

    import_module = False

    @unittest.skipUnless(cache_built_in(), "built without the look-up cache")
    def test_a_load_takes_one_id_and_gives_it_back(self):
        gc.collect()
        free_before = free_dict_watchers()
        mod = self.host.import_fresh()
        taken = free_dict_watchers()
        self.assertEqual(len(taken), len(free_before) - 1)
        del mod
        self.host.uninstall()
        self.host.install()
        gc.collect()
        taken = free_dict_watchers()
        self.assertEqual(len(taken), len(free_before))

    @unittest.skipUnless(cache_built_in(), "built without the look-up cache")
    def test_a_freed_load_leaves_no_dict_watched(self):
        # The next owner of the id must not hear about dicts the load had watched.
        gc.collect()
        mod = self.host.import_fresh()
        d = mod.NavigationRenderDaemon()
        d.debug_flags = {"flag": True}
        for _ in range(WARM):
            d._feature_enabled("flag")
        survivors = (d.__dict__, d.debug_flags)
        del d, mod
        self.host.uninstall()
        self.host.install()
        gc.collect()
        watchers = take_free_dict_watchers()
        self.addCleanup(release_dict_watchers, watchers)
        before = len(_testcapi.get_dict_watcher_events())
        for survivor in survivors:
            survivor["flag"] = False
            survivor["added"] = 1
        self.assertEqual(_testcapi.get_dict_watcher_events()[before:], [])

    def test_without_a_free_id_the_daemon_works(self):
        gc.collect()
        taken = take_free_dict_watchers()
        self.addCleanup(release_dict_watchers, taken)
        mod = self.host.import_fresh()
        d = mod.NavigationRenderDaemon()
        d.debug_flags = {"flag": False}
        for _ in range(WARM):
            self.assertIs(d._feature_enabled("flag"), False)
        d.debug_flags = {"flag": True}
        self.assertIs(d._feature_enabled("flag"), True)

    @unittest.skipUnless(cache_built_in(), "built without the look-up cache")
    def test_an_id_taken_away_is_noticed_and_left_to_its_new_owner(self):
        # Another extension clears the load's id (any id can be cleared) and perhaps takes it:
        # the cache hears of no change from then on, so it must not answer again, and the load's
        # teardown must not clear the id from under its new owner.
        for moment, taken in itertools.product(("before any fill", "after the fills"),
                                               (False, True)):
            with self.subTest(moment=moment, taken=taken):
                gc.collect()
                free = free_dict_watchers()
                mod = self.host.import_fresh()
                (own_id,) = set(free) - set(free_dict_watchers())
                d = mod.NavigationRenderDaemon()
                d.debug_flags = {"allow_render": True}

                def warm(daemon):
                    for _ in range(WARM):
                        daemon._render_enabled()
                        daemon._feature_enabled("allow_render")
                        daemon._should_publish((1,))

                if moment == "after the fills":
                    warm(d)
                ctypes.pythonapi.PyDict_ClearWatcher(own_id)
                taker = _testcapi.add_dict_watcher(0) if taken else None
                if taken:
                    self.assertEqual(taker, own_id)
                warm(d)
                mod.safe_param_get_bool = lambda params, key, default: 0
                self.assertEqual(outcome(d._render_enabled), ("ok", 0))
                d.debug_flags = {"allow_render": False}  # the old dict is freed here
                self.assertIs(d._feature_enabled("allow_render"), False)
                d._last_signature = (2,)
                self.assertIs(d._should_publish((2,)), False)
                del d, mod
                self.host.uninstall()
                self.host.install()
                gc.collect()
                if taken:
                    # Still registered: watching a dict with it works.
                    _testcapi.watch_dict(taker, {})
                    _testcapi.clear_dict_watcher(taker)
                left = free_dict_watchers()
                self.assertEqual(sorted(left), sorted(free))

    @unittest.skipUnless(cache_built_in(), "built without the look-up cache")
    def test_a_dict_unwatched_by_another_party_is_not_vouched_for(self):
        # PyDict_Unwatch takes any id: another extension may stop the load's watch of one dict,
        # after which the cache hears nothing of it (and, were it freed, not even that). Each
        # case: the dict unwatched, then a change to it that the next call must see, as the
        # generic path sees it; from then on the cache vouches for nothing.
        def namespace(mod, d):
            return vars(mod)

        def instance(mod, d):
            return vars(d)

        def flags(mod, d):
            return d.debug_flags

        def rebind(mod, d):
            mod.safe_param_get_bool = lambda params, key, default: 0

        def store(mod, d):
            vars(d)["debug_flags"] = {"allow_render": False}

        def flag_off(mod, d):
            d.debug_flags["allow_render"] = False

        for unwatched, change in ((namespace, rebind), (instance, store), (flags, flag_off)):
            with self.subTest(unwatched=unwatched.__name__):
                gc.collect()
                mod, (own_id,) = watchers_taken_by(self.host.import_fresh)
                self.host.render_ready()
                d = mod.NavigationRenderDaemon()
                d.debug_flags = {"allow_render": True, "allow_on_screen_navigation": True}
                vars(d)
                for _ in range(WARM):
                    self.assertEqual(outcome(d._render_enabled), ("ok", True))
                self.assertEqual(ctypes.pythonapi.PyDict_Unwatch(
                    own_id, ctypes.py_object(unwatched(mod, d))), 0)
                change(mod, d)
                for _ in range(WARM):
                    self.assertIn(outcome(d._render_enabled), (("ok", 0), ("ok", False)))
                # Later changes are seen too, the old flags dict freed on the way.
                mod.safe_param_get_bool = self.host.modules[RUNTIME_NAME].safe_param_get_bool
                d.debug_flags = {"allow_render": True, "allow_on_screen_navigation": True}
                self.assertEqual(outcome(d._render_enabled), ("ok", True))
                d.debug_flags["allow_render"] = False
                self.assertEqual(outcome(d._render_enabled), ("ok", False))
                del d, mod
                self.host.uninstall()
                self.host.install()

    def test_other_watchers_see_the_module_stores(self):
        # Another watcher of the instance dict hears of the module's stores exactly what it
        # hears of the same stores made by Python code (on 3.13 an object with inline values
        # reports none of them).
        def events_of(mod):
            mod.time = self.host.clock
            d = mod.NavigationRenderDaemon()
            watcher = _testcapi.add_dict_watcher(0)
            try:
                for _ in range(WARM):
                    d._should_publish((1,))
                _testcapi.watch_dict(watcher, d.__dict__)
                before = len(_testcapi.get_dict_watcher_events())
                self.host.clock.now += 10
                d._should_publish((2,))
                return [e.split(":")[:2] for e in _testcapi.get_dict_watcher_events()[before:]]
            finally:
                _testcapi.clear_dict_watcher(watcher)

        gc.collect()
        native = events_of(self.host.import_fresh())
        peer = events_of(loading.load_peer())
        self.assertEqual(native, peer)
        if sys.version_info < (3, 13):
            self.assertEqual(native, [["mod", "_last_signature"], ["mod", "_last_publish"]])


class BuiltinsMappingCases(HostTestCase):
    """A namespace whose `__builtins__` is a dict subclass when the module loads: globals missing
    from the namespace are looked up as the interpreter's LOAD_GLOBAL looks them up in a
    non-exact builtins mapping, by indexing it."""

    import_module = False

    def load_with(self, mapping):
        mod, run = self.host.exec_as(MODULE_NAME)
        mod.__builtins__ = mapping
        run()
        # What a Python function of the same namespace sees.
        exec("def generic():\n    return safe_param_get_bool\n", vars(mod))
        return mod

    def test_lookups_index_the_mapping(self):
        found = lambda params, key, default: 0  # noqa: E731
        indexed = []

        class Missing(dict):
            def __missing__(self, key):
                if key == "safe_param_get_bool":
                    return found
                raise KeyError(key)

        class MissingRaises(dict):
            def __missing__(self, key):
                raise KeyError(key)

        class MissingFails(dict):
            def __missing__(self, key):
                raise ZeroDivisionError(key)

        class Indexed(dict):
            def __getitem__(self, key):
                indexed.append(key)
                return found if key == "safe_param_get_bool" else super().__getitem__(key)

        for kind in (Missing, MissingRaises, MissingFails, Indexed):
            with self.subTest(kind=kind.__name__):
                indexed.clear()
                mod = self.load_with(kind(vars(builtins)))
                del mod.safe_param_get_bool
                d = mod.NavigationRenderDaemon()
                generic = outcome(mod.generic)
                generic_indexed = list(indexed)
                for _ in range(WARM):
                    indexed.clear()
                    native = outcome(d._render_enabled)
                    if generic[0] == "ok":
                        self.assertEqual(native, ("ok", 0))
                    else:
                        self.assertEqual(native, generic)
                    self.assertEqual(indexed, generic_indexed)


class InstanceDictCases(HostTestCase):
    """No instance dict is made that plain Python would not make. A Python instance keeps its
    attributes inline until something asks for its __dict__; which of the two an object has
    shows in gc.get_referents (the attribute values, or the dict that holds them)."""

    def test_the_daemon_and_host_objects_keep_their_attributes_inline(self):
        self.use_fake_clock(100.0)
        self.host.render_ready()
        d = self.daemon()
        for _ in range(3 * WARM):
            d.step()
            self.host.clock.now += 0.7
        held = [("daemon", d, d.sm), ("sm", d.sm, self.host), ("pm", d.pm, self.host),
                ("clock", self.host.clock, self.host)]
        for label, obj, attribute_value in held:
            with self.subTest(label):
                self.assertTrue(any(r is attribute_value for r in gc.get_referents(obj)),
                                "an instance dict was made")



def _attribute_rule_check():
    sys.path.insert(0, os.path.join(os.environ.get("TARROWIND_BUILD_DIR", "build"), "tests"))
    import _attribute_rule_check

    return _attribute_rule_check


class _Getter:
    def __get__(self, obj, owner=None):
        return self


class _Plain:
    value = 1
    module = types
    getter = _Getter()

    def method(self):
        pass

    @property
    def prop(self):
        return 1

    @staticmethod
    def static():
        pass

    @classmethod
    def klass(cls):
        pass


class _Slots:
    __slots__ = ("slot",)


class _OwnGet:
    def __getattribute__(self, name):
        return object.__getattribute__(self, name)

    def method(self):
        pass


class _OwnSet:
    def __setattr__(self, name, value):
        object.__setattr__(self, name, value)

    def method(self):
        pass


class _Module(types.ModuleType):
    def method(self):
        pass


class AttributeRuleCases(unittest.TestCase):
    """The rule the cache keeps for a name on a type, classified alone."""

    # type, name: descriptor kind, getattro, setattro, a present value reads, a store goes into
    # the instance dict, what a call gives with the name absent from the instance, and present.
    CASES = [
        (_Plain, "method", ("method", "generic", "generic", True, True, "unbound", "value")),
        (_Plain, "missing", ("absent", "generic", "generic", True, True, "generic", "value")),
        (_Plain, "value", ("plain", "generic", "generic", True, True, "descr", "value")),
        (_Plain, "prop", ("data", "generic", "generic", False, False, "generic", "generic")),
        (_Plain, "static", ("non_data", "generic", "generic", True, True, "bound", "value")),
        (_Plain, "klass", ("non_data", "generic", "generic", True, True, "bound", "value")),
        # A module's class can be reassigned, a Python descriptor's type changed: the kind holds
        # only for the moment, and the moment's rule answers.
        (_Plain, "module", ("changeable", "generic", "generic", True, True, "descr", "value")),
        (_Plain, "getter", ("changeable", "generic", "generic", True, True, "bound", "value")),
        (_Slots, "slot", ("data", "generic", "generic", False, False, "generic", "generic")),
        (dict, "get", ("method", "generic", "generic", True, True, "unbound", "value")),
        (int, "real", ("data", "generic", "generic", False, False, "generic", "generic")),
        (_OwnGet, "method", ("method", "own", "generic", False, True, "generic", "generic")),
        (_OwnSet, "method", ("method", "generic", "own", True, False, "unbound", "value")),
        (_Module, "method", ("method", "module", "generic", True, True, "generic", "value")),
    ]

    def test_classification(self):
        check = _attribute_rule_check()
        for type_, name, expected in self.CASES:
            with self.subTest(type=type_.__name__, name=name):
                self.assertEqual(check.classify(type_, sys.intern(name)), expected)

if __name__ == "__main__":
    unittest.main()
