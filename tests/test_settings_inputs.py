"""Debug flags, the render gate and the route payload, as read from the settings store."""

import itertools
import unittest

from recording_host import ROUTE_PARAM, Boom, HostTestCase, recording_subclass

FLAGS_KEY = "NavigationDebugFlags"


class BytesSub(bytes):
    calls = []

    def decode(self, *args, **kwargs):
        BytesSub.calls.append((args, kwargs))
        return "decoded-by-subclass"


class StrSub(str):
    pass


class DictSub(dict):
    pass


class ListSub(list):
    pass


class Truthy:
    """A value whose truth test fails: it must never be tested."""

    def __bool__(self):
        raise AssertionError("truth of this value must not be tested")


class DebugFlagsTest(HostTestCase):

    def refresh(self, d, *values):
        for value in values:
            self.host.settings[FLAGS_KEY] = value
            d._refresh_debug_flags()

    def test_false_setting_from_start_decodes_nothing(self):
        for value in ("", None, False, 0, [], {}, b""):
            with self.subTest(value=value):
                d = self.daemon()
                initial = d.debug_flags
                self.refresh(d, value, value)
                self.assertEqual(self.host.log, [("safe_param_get", (d.params, FLAGS_KEY, ""), {})] * 2)
                self.assertIs(self.host.log[0][1][0], d.params)
                self.assertIs(d.debug_flags, initial)
                self.assertEqual(d.last_debug_flags_json, "")
                self.assertIs(d._feature_enabled("allow_render"), True)
                self.assertIs(d._feature_enabled("anything_else"), True)

    def test_decoded_once_per_text(self):
        d = self.daemon()
        flags = {"allow_render": False}
        self.host.on("read_debug_flags", returns=flags)
        self.refresh(d, '{"allow_render":false}', '{"allow_render":false}', '{"allow_render":false}')
        self.assertEqual(self.host.names(), ["safe_param_get", "read_debug_flags",
                                             "safe_param_get", "safe_param_get"])
        (args, kwargs), = self.host.calls("read_debug_flags")
        self.assertEqual(len(args), 1)
        self.assertIs(args[0], d.params)
        self.assertEqual(kwargs, {})
        self.assertIs(d.debug_flags, flags)
        self.assertEqual(d.last_debug_flags_json, '{"allow_render":false}')

    def test_setting_text_forms(self):
        same_dict = {"a": 1}
        array = bytearray(b"x")
        cases = [
            # values read in consecutive cycles, expected decodes, expected final text
            ([b'{"a":1}', '{"a":1}'], 1, '{"a":1}'),
            (['{"a":1}', b'{"a":1}'], 1, '{"a":1}'),
            (["\u00e9", "\u00e9".encode()], 1, "\u00e9"),
            (['{"a":1}', '{"a": 1}'], 2, '{"a": 1}'),
            (['{"a":1,"b":2}', '{"b":2,"a":1}'], 2, '{"b":2,"a":1}'),
            (["x", "", ""], 2, ""),
            (["x", None], 2, ""),
            ([array, bytearray(b"x")], 1, array),
            ([same_dict, {"a": 1}], 1, same_dict),
        ]
        for values, decodes, final in cases:
            with self.subTest(values=values):
                d = self.daemon()
                self.refresh(d, *values)
                self.assertEqual(len(self.host.calls("read_debug_flags")), decodes)
                self.assertEqual(d.last_debug_flags_json, final)
                self.assertIs(type(d.last_debug_flags_json), type(final))
                if not isinstance(final, str):
                    self.assertIs(d.last_debug_flags_json, final)

    def test_bytes_subclass_decoded_through_its_method(self):
        d = self.daemon()
        self.host.on("read_debug_flags", returns={})
        BytesSub.calls.clear()
        self.refresh(d, BytesSub(b"raw"))
        self.assertEqual(BytesSub.calls, [(("utf-8",), {})])
        self.assertEqual(d.last_debug_flags_json, "decoded-by-subclass")

    def test_invalid_utf8_changes_nothing(self):
        d = self.daemon()
        flags = {"allow_render": True}
        self.host.on("read_debug_flags", returns=flags)
        self.refresh(d, "good")
        self.host.clear()
        with self.assertRaises(UnicodeDecodeError):
            self.refresh(d, b"\xff\xfe")
        self.assertEqual(self.host.names(), ["safe_param_get"])
        self.assertIs(d.debug_flags, flags)
        self.assertEqual(d.last_debug_flags_json, "good")

    def test_failed_decode_is_retried(self):
        d = self.daemon()
        first, second = {"x": 1}, {"x": 2}
        error = Boom()
        self.host.on("read_debug_flags", sequence=[first, error, second])
        self.refresh(d, "a")
        with self.assertRaises(Boom) as cm:
            self.refresh(d, "b")
        self.assertIs(cm.exception, error)
        self.assertIs(d.debug_flags, first)
        self.assertEqual(d.last_debug_flags_json, "a")
        self.refresh(d, "b")
        self.assertEqual(len(self.host.calls("read_debug_flags")), 3)
        self.assertIs(d.debug_flags, second)
        self.assertEqual(d.last_debug_flags_json, "b")

    def test_reads_and_stores_in_order(self):
        d = recording_subclass(self.mod.NavigationRenderDaemon, self.host)()
        refresh = d._refresh_debug_flags
        self.host.clear()
        self.host.settings[FLAGS_KEY] = "on"
        refresh()
        self.assertEqual([(name, args) for name, args, _ in self.host.log], [
            ("self.get", ("params",)),
            ("safe_param_get", (d.params, FLAGS_KEY, "")),
            ("self.get", ("last_debug_flags_json",)),
            ("self.get", ("params",)),
            ("read_debug_flags", (d.params,)),
            ("self.set", ("debug_flags",)),
            ("self.set", ("last_debug_flags_json",)),
        ])

    def test_helpers_resolved_at_use(self):
        d = self.daemon()
        mod = self.mod
        mod.read_debug_flags = lambda params: {"substitute": True}
        self.refresh(d, "one")
        self.assertEqual(d.debug_flags, {"substitute": True})

        del mod.read_debug_flags
        with self.assertRaises(NameError) as cm:
            self.refresh(d, "two")
        self.assertEqual(str(cm.exception), "name 'read_debug_flags' is not defined")
        self.assertEqual(d.last_debug_flags_json, "one")

        del mod.safe_param_get
        with self.assertRaises(NameError) as cm:
            d._refresh_debug_flags()
        self.assertEqual(str(cm.exception), "name 'safe_param_get' is not defined")

    def test_refresh_does_not_leak(self):
        d = self.daemon()
        values = itertools.cycle(['{"a":1}', b'{"a":2}', "", "same", "same"])
        self.host.on("safe_param_get", effect=lambda *args: next(values))
        self.host.on("read_debug_flags", effect=lambda params: {"allow_render": True})
        self.assertFlat(d._refresh_debug_flags)


class FeatureEnabledTest(HostTestCase):

    def test_truth_of_flag_values(self):
        d = self.daemon()
        off = [0, 0.0, None, False, "", [], {}, (), set()]
        on = [True, 1, -1, 0.5, "0", "false", [0], {"x": 0}, object()]
        for value, expected in [(v, False) for v in off] + [(v, True) for v in on]:
            with self.subTest(value=value):
                self.host.clear()
                d.debug_flags = self.host.flags({"allow_render": value})
                self.assertIs(d._feature_enabled("allow_render"), expected)
                self.assertEqual(self.host.log, [("flags.get", ("allow_render", True), {})])

    def test_absent_flag_counts_as_on(self):
        d = self.daemon()
        d.debug_flags = self.host.flags({"other": False})
        self.assertIs(d._feature_enabled("allow_render"), True)
        self.assertEqual(self.host.log, [("flags.get", ("allow_render", True), {})])

    def test_name_must_be_exactly_str(self):
        long_type = type("N" * 250, (), {})
        cases = [
            (None, "NoneType"),
            (b"allow_render", "bytes"),
            (1, "int"),
            (StrSub("allow_render"), "StrSub"),
            (long_type(), "N" * 200),
        ]
        d = self.daemon()
        d.debug_flags = self.host.flags({"allow_render": True})
        for name, type_name in cases:
            with self.subTest(type_name=type_name[:20]):
                with self.assertRaises(TypeError) as cm:
                    d._feature_enabled(name)
                self.assertEqual(
                    str(cm.exception),
                    "Argument 'name' has incorrect type (expected str, got %s)" % type_name)
                self.assertEqual(self.host.log, [])
                notes = getattr(cm.exception, "__notes__", None)
                if isinstance(name, str):
                    self.assertTrue(notes, "a note is expected for a str subclass")
                    self.assertTrue(all(isinstance(n, str) for n in notes))

    def test_failing_get_propagates(self):
        d = self.daemon()
        error = Boom()
        d.debug_flags = self.host.flags()
        self.host.on("flags.get", raises=error)
        with self.assertRaises(Boom) as cm:
            d._feature_enabled("allow_render")
        self.assertIs(cm.exception, error)

    def test_feature_enabled_does_not_leak(self):
        d = self.daemon()
        d.debug_flags = {"allow_render": 0, "x": "y"}

        def calls():
            d._feature_enabled("allow_render")
            d._feature_enabled("x")
            d._feature_enabled("missing")
            try:
                d._feature_enabled(StrSub("x"))
            except TypeError:
                pass
        self.assertFlat(calls, n=5_000)


class RenderGateTest(HostTestCase):

    def gate_calls(self, d, *keys):
        return [("safe_param_get_bool", (d.params, key, False), {}) for key in keys]

    def test_short_circuit_and_deciding_value(self):
        ne, osn = "NavigationEnabled", "OnScreenNavigation"
        ar, aosn = ("flags.get", ("allow_render", True), {}), \
            ("flags.get", ("allow_on_screen_navigation", True), {})
        cases = [
            # NavigationEnabled, OnScreenNavigation, flags, result, calls after the settings
            (None, True, {}, None, [ne], []),
            (0, True, {}, 0, [ne], []),
            (False, True, {}, False, [ne], []),
            ([], True, {}, [], [ne], []),
            (True, "", {}, "", [ne, osn], []),
            (1, None, {}, None, [ne, osn], []),
            (True, True, {}, True, [ne, osn], [ar, aosn]),
            (1, "yes", {}, True, [ne, osn], [ar, aosn]),
            (True, True, {"allow_render": 0}, False, [ne, osn], [ar]),
            (True, True, {"allow_render": "0", "allow_on_screen_navigation": []}, False,
             [ne, osn], [ar, aosn]),
            (True, True, {"allow_on_screen_navigation": None}, False, [ne, osn], [ar, aosn]),
        ]
        for enabled, on_screen, flags, result, keys, flag_calls in cases:
            with self.subTest(enabled=enabled, on_screen=on_screen, flags=flags):
                d = self.daemon()
                d.debug_flags = self.host.flags(flags)
                self.host.settings.update({ne: enabled, osn: on_screen})
                got = d._render_enabled()
                self.assertIs(type(got), type(result))
                self.assertEqual(got, result)
                if result is None or isinstance(result, bool):
                    self.assertIs(got, result)
                self.assertEqual(self.host.log, self.gate_calls(d, *keys) + flag_calls)

    def test_deciding_operand_returned_unconverted(self):
        d = self.daemon()
        marker = []
        self.host.settings.update({"NavigationEnabled": marker})
        self.assertIs(d._render_enabled(), marker)

        # The last operand is returned without a truth test, and the method is looked up
        # on the instance.
        last = Truthy()
        seen = []

        def feature(name):
            seen.append(name)
            return last if name == "allow_on_screen_navigation" else True
        d._feature_enabled = feature
        self.host.settings.update({"NavigationEnabled": True, "OnScreenNavigation": True})
        self.assertIs(d._render_enabled(), last)
        self.assertEqual(seen, ["allow_render", "allow_on_screen_navigation"])

    def test_gate_failure_propagates(self):
        d = self.daemon()
        error = Boom()
        self.host.on("safe_param_get_bool", sequence=[True, error])
        with self.assertRaises(Boom) as cm:
            d._render_enabled()
        self.assertIs(cm.exception, error)

    def test_gate_does_not_leak(self):
        d = self.daemon()
        d.debug_flags = {"allow_render": True}
        self.host.settings.update({"NavigationEnabled": True, "OnScreenNavigation": 1})
        self.assertFlat(d._render_enabled)


class RoutePayloadTest(HostTestCase):

    def refresh(self, d, *values):
        for value in values:
            self.host.settings[ROUTE_PARAM] = value
            d._refresh_render_payload()

    def test_empty_setting_from_start(self):
        for value in ("", None, False, 0, b""):
            with self.subTest(value=value):
                d = self.daemon()
                initial = d.render_payload
                self.refresh(d, value, value)
                self.assertEqual(self.host.log,
                                 [("safe_param_get", (d.params, ROUTE_PARAM, ""), {})] * 2)
                self.assertIs(d.render_payload, initial)
                self.assertEqual(d.last_render_payload_json, "")

    def test_dict_content_gives_one_text_whatever_the_key_order(self):
        d = self.daemon()
        first = {"b": 1, "a": [1, 2]}
        self.refresh(d, first, {"a": [1, 2], "b": 1})
        (args, kwargs), = self.host.calls("load_json_param")
        self.assertEqual(len(args), 1)
        self.assertIs(args[0], first)
        self.assertEqual(list(kwargs), ["default"])
        self.assertIs(type(kwargs["default"]), dict)
        self.assertEqual(kwargs["default"], {})
        self.assertEqual(d.last_render_payload_json, '{"a":[1,2],"b":1}')
        self.assertIs(d.render_payload, first)

    def test_canonical_text(self):
        cases = [
            ({"b": 1, "a": 2}, '{"a":2,"b":1}'),
            ({"z": {"y": [1, {"d": None, "c": True}]}}, '{"z":{"y":[1,{"c":true,"d":null}]}}'),
            ({"name": "\u00e9"}, '{"name":"\\u00e9"}'),
            ([3, 1.5, "x"], '[3,1.5,"x"]'),
            (DictSub(b=1, a=2), '{"a":2,"b":1}'),
            (ListSub([{"b": 1, "a": 2}]), '[{"a":2,"b":1}]'),
            ({}, "{}"),
            ([], "[]"),
        ]
        for value, text in cases:
            with self.subTest(value=value):
                d = self.daemon()
                self.mod.json = self.host.json
                self.refresh(d, value)
                self.assertEqual(d.last_render_payload_json, text)
                (args, kwargs), = self.host.calls("json.dumps")
                self.assertEqual(len(args), 1)
                self.assertIs(args[0], value)
                self.assertEqual(list(kwargs.items()),
                                 [("separators", (",", ":")), ("sort_keys", True)])
                self.assertIs(type(kwargs["separators"]), tuple)

    def test_only_dicts_and_lists_are_serialised(self):
        d = self.daemon()
        self.mod.json = self.host.json
        self.refresh(d, '{"b":1, "a":2}', b'{"c":3}', 7, BytesSub(b"z"))
        self.assertEqual(self.host.calls("json.dumps"), [])

    def test_argument_of_load_json_param(self):
        raw_bytes = b'{"a":1}'
        cases = [
            # setting value, expected argument (None: no call), identity expected
            ({"a": 1}, "same", True),
            ([1], "same", True),
            (DictSub(a=1), "same", True),
            ({}, "{}", False),
            ([], "[]", False),
            (raw_bytes, "same", True),
            (b"", None, False),
            ('{"a":1}', '{"a":1}', False),
            (42, "same", True),
            ("", None, False),
            (None, None, False),
            (0, None, False),
        ]
        for value, expected, identical in cases:
            with self.subTest(value=value):
                d = self.daemon()
                self.refresh(d, value)
                calls = self.host.calls("load_json_param")
                if expected is None:
                    self.assertEqual(calls, [])
                    continue
                (args, kwargs), = calls
                if identical:
                    self.assertIs(args[0], value)
                else:
                    self.assertIs(type(args[0]), str)
                    self.assertEqual(args[0], expected)
                self.assertEqual(kwargs, {"default": {}})

    def test_each_call_gets_a_new_default(self):
        d = self.daemon()
        self.refresh(d, "a", "b")
        first, second = [kwargs["default"] for _, kwargs in self.host.calls("load_json_param")]
        self.assertIsNot(first, second)

    def test_only_a_dict_result_is_stored(self):
        stored = DictSub(a=1)
        plain = {"b": 2}
        cases = [(stored, True), (plain, True), ([1, 2], False), (5, False), (None, False),
                 ("text", False)]
        for result, kept in cases:
            with self.subTest(result=result):
                d = self.daemon()
                initial = d.render_payload
                self.host.on("load_json_param", returns=result)
                self.refresh(d, "changed")
                if kept:
                    self.assertIs(d.render_payload, result)
                else:
                    self.assertIs(type(d.render_payload), dict)
                    self.assertEqual(d.render_payload, {})
                    self.assertIsNot(d.render_payload, initial)

    def test_bytes_and_equal_string_decode_once(self):
        d = self.daemon()
        self.refresh(d, b'{"a":1}', '{"a":1}', b'{"a":1}')
        self.assertEqual(len(self.host.calls("load_json_param")), 1)
        self.assertEqual(d.render_payload, {"a": 1})

    def test_cleared_setting(self):
        d = self.daemon()
        self.refresh(d, '{"routePolylineSimplified":[[1,2]]}')
        old = d.render_payload
        self.host.clear()
        self.refresh(d, "")
        self.assertEqual(self.host.names(), ["safe_param_get"])
        self.assertEqual(d.last_render_payload_json, "")
        self.assertIs(type(d.render_payload), dict)
        self.assertEqual(d.render_payload, {})
        self.assertIsNot(d.render_payload, old)

    def test_text_recorded_before_decoding(self):
        d = self.daemon()
        self.refresh(d, '{"a":1}')
        before = d.render_payload
        seen = []
        error = Boom()

        def failing(raw, default):
            seen.append(d.last_render_payload_json)
            raise error
        self.host.on("load_json_param", effect=failing)
        with self.assertRaises(Boom) as cm:
            self.refresh(d, '{"a":2}')
        self.assertIs(cm.exception, error)
        self.assertEqual(seen, ['{"a":2}'])
        self.assertEqual(d.last_render_payload_json, '{"a":2}')
        self.assertIs(d.render_payload, before)

        self.host.clear()
        self.refresh(d, '{"a":2}')
        self.assertEqual(self.host.names(), ["safe_param_get"])
        self.assertIs(d.render_payload, before)

    def test_failures_before_the_comparison_change_nothing(self):
        cases = [
            (b"\xff", UnicodeDecodeError),
            ({1: "a", "b": 2}, TypeError),
        ]
        for value, error in cases:
            with self.subTest(value=value):
                d = self.daemon()
                self.refresh(d, '{"a":1}')
                before = d.render_payload
                self.host.clear()
                with self.assertRaises(error):
                    self.refresh(d, value)
                self.assertEqual(d.last_render_payload_json, '{"a":1}')
                self.assertIs(d.render_payload, before)
                self.assertEqual(self.host.calls("load_json_param"), [])

    def test_names_resolved_at_use(self):
        d = self.daemon()
        mod = self.mod
        mod.NAV_RENDER_ROUTE_PARAM = "OtherRouteKey"
        d._refresh_render_payload()
        self.assertEqual(self.host.calls("safe_param_get"), [((d.params, "OtherRouteKey", ""), {})])

        for name, value in (("json", {"a": 1}), ("load_json_param", "text"),
                            ("NAV_RENDER_ROUTE_PARAM", "x")):
            with self.subTest(name=name):
                d = self.daemon()
                self.host.settings["OtherRouteKey"] = value
                with self.assertNameErrorWithout(name):
                    d._refresh_render_payload()

    def test_reads_and_stores_in_order(self):
        d = recording_subclass(self.mod.NavigationRenderDaemon, self.host)()
        refresh = d._refresh_render_payload
        self.host.clear()
        self.host.settings[ROUTE_PARAM] = '{"a":1}'
        refresh()
        self.assertEqual([(name, args[:1]) for name, args, _ in self.host.log], [
            ("self.get", ("params",)),
            ("safe_param_get", (d.params,)),
            ("self.get", ("last_render_payload_json",)),
            ("self.set", ("last_render_payload_json",)),
            ("load_json_param", ('{"a":1}',)),
            ("self.set", ("render_payload",)),
        ])

    def test_refresh_does_not_leak(self):
        d = self.daemon()
        values = itertools.cycle([{"b": [1, 2], "a": 1}, {"a": 1, "b": [1, 2]}, b'{"c":1}',
                                  "", '{"d":2}', [1], {}])
        self.host.on("safe_param_get", effect=lambda *args: next(values))
        self.assertFlat(d._refresh_render_payload)


if __name__ == "__main__":
    unittest.main()
