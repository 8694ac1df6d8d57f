"""A C++ throw of the layer's error with no Python error set names where it happened.

Debug and sanitizer builds turn it into a SystemError naming the file, line and function of the
throw; other builds leave the interpreter's own generic SystemError.
"""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TARROWIND_BUILD_DIR", "build"), "tests"))
import _glue_check  # noqa: E402

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "native", "glue_check.cpp")


def site_lines():
    lines = {}
    with open(SOURCE, encoding="utf-8") as source:
        for number, line in enumerate(source, 1):
            found = re.search(r"// site: (\w+)", line)
            if found:
                lines[found.group(1)] = number
    return lines


class ErrorSiteTest(unittest.TestCase):

    def test_throw_without_error(self):
        lines = site_lines()
        for name in ("throw_unset", "steal_unset", "check_unset"):
            with self.subTest(name=name):
                with self.assertRaises(SystemError) as caught:
                    getattr(_glue_check, name)()
                message = str(caught.exception)
                if _glue_check.CHECKED:
                    self.assertRegex(message, r"^native code at \S*glue_check\.cpp:%d \(.+\) "
                                     r"failed without setting an error$" % lines[name])
                else:
                    self.assertIn("without setting an exception", message)

    def test_throw_with_error_keeps_it(self):
        with self.assertRaises(LookupError) as caught:
            _glue_check.throw_set()
        self.assertEqual(str(caught.exception), "set before the throw")
        self.assertIsNone(caught.exception.__context__)


if __name__ == "__main__":
    unittest.main()
