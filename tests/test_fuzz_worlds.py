"""The fuzzer of process-wide worlds (threads, sub-interpreters, watcher ids, exit), in a short
fixed-seed run. The long run is one command (see fuzz_worlds' docstring)::

    python3.12 checks/fuzz_worlds.py --trials 2000 --jobs 4
"""

import os
import unittest

from checks import fuzz_worlds as fuzz

FIRST_SEED = 20261221
# A few trials of each world; each trial is two child interpreters.
TRIALS = 4 * len(fuzz.WORLDS)


class WorldsTest(unittest.TestCase):

    def test_native_and_peer_end_alike_in_every_world(self):
        worlds = {fuzz.generate(seed)["world"]
                  for seed in range(FIRST_SEED, FIRST_SEED + TRIALS)}
        self.assertEqual(worlds, set(fuzz.WORLDS))
        found = fuzz.run_trials(FIRST_SEED, TRIALS, jobs=min(4, os.cpu_count() or 1))
        self.assertEqual(found, [], "\n".join(fuzz.show(seed, d) for seed, d in found))

    def test_a_difference_is_reported(self):
        # The comparison on real children: with the expected sub-interpreter outcomes swapped,
        # each implementation's true outcome is a divergence, named and shown.
        seed = next(s for s in range(FIRST_SEED, FIRST_SEED + 100)
                    if fuzz.generate(s)["world"] == "interpreters"
                    and fuzz.generate(s)["maker"] != "isolated")
        swapped = {"native": fuzz.SUB_OUTCOME["peer"], "peer": fuzz.SUB_OUTCOME["native"]}
        saved = dict(fuzz.SUB_OUTCOME)
        fuzz.SUB_OUTCOME.update(swapped)
        self.addCleanup(fuzz.SUB_OUTCOME.update, saved)
        difference = fuzz.compare(fuzz.generate(seed))
        self.assertIsNotNone(difference)
        self.assertEqual(difference[0], "native sub-interpreter load")
        self.assertIn('["sub", "refused"]', fuzz.show(seed, difference))


if __name__ == "__main__":
    unittest.main()
