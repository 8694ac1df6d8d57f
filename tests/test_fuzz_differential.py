"""The differential fuzzer, in a short fixed-seed run, and its power to see faults.

The long run is one command (see the docstring of checks/differential and the README's
reliability section)::

    python3.12 checks/fuzz_differential.py --trials 250000 --seeds 1-4 --jobs 4
"""

import unittest

from checks.differential import generator, model, report, runner, shrinker
from harness import loading

SEED = 20261221

# Altered copies of the peer, made here from its source: (name, text, replacement). Each is a
# fault that a port of the daemon could plausibly have.
PLANTED = (
    ("dormant interval compared strictly",
     "now - self._last_publish >= NAV_RENDER_DORMANT_PUBLISH_S",
     "now - self._last_publish > NAV_RENDER_DORMANT_PUBLISH_S"),
    ("pacing record stored in the other order",
     "            self._last_signature = signature\n            self._last_publish = now\n",
     "            self._last_publish = now\n            self._last_signature = signature\n"),
    ("speed rounded to one place",
     "round(v_ego, 2)",
     "round(v_ego, 1)"),
    ("flags bytes decoded leniently",
     'raw_string = raw_flags.decode("utf-8")',
     'raw_string = raw_flags.decode("utf-8", "replace")'),
    ("any failure of the raw read swallowed",
     "        except AttributeError:\n",
     "        except Exception:\n"),
    ("empty route default as a tuple",
     'self.render_payload.get("routePolylineSimplified", [])',
     'self.render_payload.get("routePolylineSimplified", ())'),
    ("position tested by truth, not against None",
     "        if current_position is not None:\n",
     "        if current_position:\n"),
    ("flags text recorded before decoding",
     "        self.debug_flags = read_debug_flags(self.params)\n"
     "        self.last_debug_flags_json = raw_string\n",
     "        self.last_debug_flags_json = raw_string\n"
     "        self.debug_flags = read_debug_flags(self.params)\n"),
    ("maneuver distance handed on as the same object",
     "render_state.nextManeuverDistance = -(-next_distance)",
     "render_state.nextManeuverDistance = next_distance"),
)


def planted_code(text, replacement):
    source = loading.PEER_PATH.read_text()
    if source.count(text) != 1:
        raise AssertionError("the peer no longer has exactly one %r" % (text,))
    return runner.peer_code(source.replace(text, replacement))


class SameRecordTest(unittest.TestCase):

    def test_native_and_peer_agree(self):
        found = runner.run_trials(SEED, 0, 400)
        self.assertEqual([], [report.report(scenario, diff) for _, scenario, diff in found])

    def test_peer_agrees_with_itself(self):
        found = runner.run_trials(SEED + 1, 0, 200, against="peer")
        self.assertEqual([], [report.report(scenario, diff, ("peer", "peer"))
                              for _, scenario, diff in found])

    def test_runs_reach_far(self):
        # The comparison is only as good as what the scenarios exercise.
        reached = set()
        for index in range(300):
            records = runner.run("native", generator.generate(SEED, index))
            reached.update(record[0] for record in records)
        for name in ("pm.send", "log_issue_limited", "load_json_param", "read_debug_flags",
                     "json.dumps", "keep_time", "self.set", "call step!", "call step",
                     "call _should_publish", "call _nav_direction!", "main!",
                     "probe1.__round__", "probe1.__bool__", "fake:safe_param_get_bool",
                     "import", "import!"):
            self.assertIn(name, reached)


class PlantedFaultTest(unittest.TestCase):

    def test_each_planted_fault_is_found_and_shrunk(self):
        for name, text, replacement in PLANTED:
            with self.subTest(fault=name):
                code = planted_code(text, replacement)
                left, right = ("peer", code), ("peer", None)
                found = runner.run_trials(SEED, 0, 1500, code=code,
                                          on_divergence=lambda *found: True)
                self.assertTrue(found, "no trial tells the fault apart")
                _, scenario, _ = found[0]
                small = shrinker.shrink(
                    scenario, lambda s: runner.compare(s, left, right) is not None, budget=300)
                diff = runner.compare(small, left, right)
                self.assertIsNotNone(diff)
                self.assertLessEqual(len(small["ops"]), len(scenario["ops"]))
                self.assertLessEqual(len(small["ops"]), 8, report.report(small, diff))
                text = report.report(small, diff, ("planted", "peer"))
                self.assertIn("first difference", text)


class ShrinkAndShowTest(unittest.TestCase):

    def test_shrinks_to_the_ops_that_matter(self):
        # A made-up divergence: any scenario that sets the clock to NaN and then steps.
        nan = ("float", model.NAN_BITS[0])

        def diverges(scenario):
            ops = scenario["ops"]
            clock = [i for i, op in enumerate(ops) if op[0] == "clock" and op[1] == nan]
            return bool(clock) and any(op[:3] == ("call", "self", "step")
                                       for op in ops[clock[0]:])

        scenario = generator.generate(SEED, 3)
        scenario["ops"][2:2] = [("clock", nan)]
        scenario["ops"].append(("call", "self", "step", [], []))
        small = shrinker.shrink(scenario, diverges)
        self.assertEqual([("clock", nan), ("call", "self", "step", [], [])], small["ops"])
        self.assertEqual({"subclass": False, "json": "real", "warnings": "always"}, small["options"])
        self.assertEqual("options: json=real, subclass=False, warnings=always\n"
                         "  1  time.monotonic() now reads nan(0x7ff8000000000000)\n"
                         "  2  d.step()", report.show_scenario(small))

    def test_floats_compare_by_bits_and_types_exactly(self):
        norm = model.Normaliser({})
        self.assertNotEqual(norm(0.0), norm(-0.0))
        self.assertNotEqual(norm(float.fromhex("nan")), norm(-float.fromhex("nan")))
        self.assertNotEqual(norm(1), norm(True))
        self.assertNotEqual(norm(1), norm(1.0))
        self.assertNotEqual(norm("a"), norm(model.StrSub("a")))
        self.assertNotEqual(norm([]), norm(()))
        # Two equal lists that are different objects stay apart; one object seen twice does not.
        first, second = [], []
        self.assertNotEqual(norm(first), norm(second))
        self.assertEqual(norm(first), norm(first))

    def test_exceptions_compare_by_notes_and_context(self):
        norm = model.Normaliser({})
        plain = ValueError("x")
        noted = ValueError("x")
        noted.add_note("n")
        chained = ValueError("x")
        chained.__context__ = KeyError()
        shown = {norm(plain)[3:], norm(noted)[3:], norm(chained)[3:]}
        self.assertEqual(3, len(shown))


if __name__ == "__main__":
    unittest.main()
