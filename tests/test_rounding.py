"""The signature's shortcut round must give the very double the built-in round gives."""

import math
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TARROWIND_BUILD_DIR", "build"), "tests"))
import _rounding_check  # noqa: E402


# Under emulation (TARROWIND_EMULATED, set by scripts/arm64_emulated.sh), where the interpreter
# runs about a hundred times slower, a tenth of the random values.
VALUES = 1_000_000 if os.environ.get("TARROWIND_EMULATED") else 10_000_000


class ShortcutRoundTest(unittest.TestCase):
    def test_bit_identical_to_builtin_round(self):
        # Random values over the ranges a cycle sees, decimal ties and their neighbours, exact
        # binary ties and arbitrary bit patterns, for 1, 2 and 6 digits and for 0 to 15.
        checked, shortcut = _rounding_check.compare(round, VALUES, 20261220)
        self.assertEqual(checked, VALUES)
        self.assertGreater(shortcut, VALUES * 7 // 10)

    def test_edge_values(self):
        cases = [0.0, -0.0, 0.05, 0.15, 0.25, 2.675, -2.675, 48.1234565, 1e-320, -1e-320,
                 4503599627370495.5, 1e300, math.inf, -math.inf, math.nan]
        for x in cases:
            for n in (0, 1, 2, 6, 15):
                with self.subTest(x=x, n=n):
                    checked, _ = _rounding_check.compare_one(round, x, n)
                    self.assertEqual(checked, 1)


if __name__ == "__main__":
    unittest.main()
