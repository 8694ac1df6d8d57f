"""Constructing the daemon: host calls, initial state, failures."""

import types
import unittest

from recording_host import (
    GPS_SERVICE, STATE_ATTRS, Boom, FakeParams, FakePubMaster, FakeSubMaster, HostTestCase,
    recording_subclass,
)


class ConstructionTest(HostTestCase):

    def test_initial_state(self):
        d = self.mod.NavigationRenderDaemon()
        self.assertEqual(list(vars(d)), list(STATE_ATTRS))
        self.assertIsInstance(d.params, FakeParams)
        self.assertEqual(d.gps_service, GPS_SERVICE)
        self.assertIsInstance(d.sm, FakeSubMaster)
        self.assertIsInstance(d.pm, FakePubMaster)
        for name in ("debug_flags", "render_payload"):
            with self.subTest(name=name):
                self.assertIs(type(getattr(d, name)), dict)
                self.assertEqual(getattr(d, name), {})
        self.assertIsNot(d.debug_flags, d.render_payload)
        for name in ("last_debug_flags_json", "last_render_payload_json"):
            with self.subTest(name=name):
                self.assertIs(type(getattr(d, name)), str)
                self.assertEqual(getattr(d, name), "")
        self.assertIsNone(d._last_signature)
        self.assertIsNone(d._last_position)
        for name in ("_last_publish", "_last_bearing_deg", "_last_v_ego"):
            with self.subTest(name=name):
                self.assertIs(type(getattr(d, name)), float)
                self.assertEqual(getattr(d, name), 0.0)

    def test_instances_do_not_share_caches(self):
        a = self.mod.NavigationRenderDaemon()
        b = self.mod.NavigationRenderDaemon()
        self.assertIsNot(a.debug_flags, b.debug_flags)
        self.assertIsNot(a.render_payload, b.render_payload)

    def test_host_calls_in_order_with_exact_arguments(self):
        gps_name = object()
        self.host.gps_service = gps_name
        d = self.mod.NavigationRenderDaemon()
        self.assertEqual(self.host.names(),
                         ["Params", "get_gps_location_service", "SubMaster", "PubMaster"])
        calls = self.host.log
        self.assertEqual(calls[0][1:], ((), {}))
        (params,), kwargs = calls[1][1:]
        self.assertIs(params, d.params)
        self.assertEqual(kwargs, {})
        self.assertIs(d.gps_service, gps_name)

        sub_args, sub_kwargs = calls[2][1:]
        self.assertEqual(len(sub_args), 1)
        self.assertIs(type(sub_args[0]), list)
        self.assertEqual(len(sub_args[0]), 2)
        self.assertIs(sub_args[0][0], gps_name)
        self.assertEqual(sub_args[0][1], "cvNavState")
        self.assertEqual(sub_kwargs, {})
        self.assertIs(d.sm.services, sub_args[0])

        pub_args, pub_kwargs = calls[3][1:]
        self.assertEqual(pub_args, (["cvNavRenderState"],))
        self.assertIs(type(pub_args[0]), list)
        self.assertEqual(pub_kwargs, {})

    def test_each_value_stored_before_the_next_step(self):
        host = self.host
        messaging = self.mod.messaging

        class Messaging:
            def __getattr__(self, name):
                host.record("messaging.get", (name,), {})
                return getattr(messaging, name)
        self.mod.messaging = Messaging()
        cls = recording_subclass(self.mod.NavigationRenderDaemon, host)
        cls()
        expected = [
            ("Params", ()),
            ("self.set", ("params",)),
            ("self.get", ("params",)),
            ("get_gps_location_service", None),
            ("self.set", ("gps_service",)),
            ("messaging.get", ("SubMaster",)),
            ("self.get", ("gps_service",)),
            ("SubMaster", None),
            ("self.set", ("sm",)),
            ("messaging.get", ("PubMaster",)),
            ("PubMaster", None),
        ] + [("self.set", (name,)) for name in STATE_ATTRS[3:]]
        got = [(name, args if "." in name or name == "Params" else None)
               for name, args, _ in host.log]
        self.assertEqual(got, expected)

    def test_failure_stops_later_host_calls(self):
        order = ["Params", "get_gps_location_service", "SubMaster", "PubMaster"]
        self.assertEachFailureStops(self.mod.NavigationRenderDaemon,
                                    [(failing, order[:index + 1]) for index, failing in enumerate(order)])

    def test_arguments_rejected_before_construction(self):
        for args, kwargs in (((1,), {}), ((), {"params": 1})):
            with self.subTest(args=args, kwargs=kwargs):
                with self.assertRaises(TypeError):
                    self.mod.NavigationRenderDaemon(*args, **kwargs)
                self.assertEqual(self.host.log, [])

    def test_globals_resolved_at_use(self):
        mod = self.mod
        store = object()
        mod.Params = lambda: store
        d = mod.NavigationRenderDaemon()
        self.assertIs(d.params, store)
        self.assertEqual(self.host.calls("get_gps_location_service"), [((store,), {})])

        # Falls back to the builtins when the module namespace lacks the name.
        self.host.clear()
        del mod.Params
        self.set_builtin("Params", lambda: "from-builtins")
        self.assertEqual(mod.NavigationRenderDaemon().params, "from-builtins")

    def test_missing_names(self):
        mod = self.mod
        for name in ("Params", "get_gps_location_service", "messaging"):
            with self.subTest(name=name), self.assertNameErrorWithout(name):
                mod.NavigationRenderDaemon()

        messaging = self.host.modules["corvane.plexan.messaging"]
        for missing, expected_calls in (("SubMaster", ["Params", "get_gps_location_service"]),
                                        ("PubMaster", ["Params", "get_gps_location_service",
                                                       "SubMaster"])):
            with self.subTest(missing=missing):
                self.host.clear()
                ns = types.SimpleNamespace(**{k: v for k, v in vars(messaging).items()
                                              if k != missing and not k.startswith("__")})
                mod.messaging = ns
                with self.assertRaises(AttributeError):
                    mod.NavigationRenderDaemon()
                self.assertEqual(self.host.names(), expected_calls)

    def test_construction_does_not_leak(self):
        cls = self.mod.NavigationRenderDaemon
        self.assertFlat(cls)

    def test_failed_construction_does_not_leak(self):
        self.host.on("SubMaster", raises=Boom())
        cls = self.mod.NavigationRenderDaemon

        def attempt():
            try:
                cls()
            except Boom:
                pass
        self.assertFlat(attempt)


if __name__ == "__main__":
    unittest.main()
