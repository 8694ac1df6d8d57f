"""The traceback decoder: the identifier table, naming frames, and `corvane traceback`."""

import os
import shutil
import subprocess
import sys
import tempfile
import traceback
import unittest

SOURCE_DIR = os.environ.get("TARROWIND_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.environ.get("TARROWIND_BUILD_DIR") or os.path.join(SOURCE_DIR, "build")
CORVANE = os.path.join(SOURCE_DIR, "tools", "corvane")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))

import traceback_decoder  # noqa: E402
from corvane_private.wayfold import tarrowind  # noqa: E402

STEP = "corvane_private.wayfold.tarrowind.NavigationRenderDaemon.step"
NAV_DIRECTION = "corvane_private.wayfold.tarrowind.NavigationRenderDaemon._nav_direction"
OTHER = "__tw_" + "0" * 24


def build_table():
    return traceback_decoder.load_table(os.path.join(BUILD_DIR, "traceback_ids.tsv"))


def id_of(table, name):
    return next(i for i, n in table.items() if n == name)


def native_traceback():
    """A real traceback through one of the module's functions."""
    try:
        tarrowind.NavigationRenderDaemon._nav_direction(object())
    except TypeError:
        return traceback.format_exc()
    raise AssertionError("expected a TypeError")


class DecodeTest(unittest.TestCase):
    def test_the_build_table_names_every_function_of_the_module(self):
        table = build_table()
        names = set(table.values())
        for method in ("__init__", "_nav_direction", "_refresh_debug_flags", "_feature_enabled", "_render_enabled",
                       "_refresh_render_payload", "_get_render_zoom_hint", "_should_publish", "step"):
            self.assertIn("corvane_private.wayfold.tarrowind.NavigationRenderDaemon." + method, names)
        self.assertIn("corvane_private.wayfold.tarrowind.main", names)
        self.assertEqual(len(names), len(table), "two identifiers for one function")

    def test_a_real_traceback_is_named(self):
        text = native_traceback()
        self.assertRegex(text, r"in __tw_[0-9a-f]{24}\n")  # the module itself stays opaque
        decoded, unknown = traceback_decoder.decode(text, build_table())
        self.assertEqual(unknown, [])
        self.assertIn('File "<tarrowind>", line 1, in %s\n' % NAV_DIRECTION, decoded)
        self.assertNotIn("__tw_", decoded)
        self.assertIn("TypeError: int() argument", decoded)

    def test_replacement_cases(self):
        table = build_table()
        step = id_of(table, STEP)
        cases = [
            ("frame line", "  File \"<tarrowind>\", line 1, in %s\n" % step, "  File \"<tarrowind>\", line 1, in %s\n" % STEP, []),
            ("twice, and an unknown one", "%s %s %s" % (step, OTHER, step), "%s %s %s" % (STEP, OTHER, STEP), [OTHER]),
            ("no identifiers", "Traceback (most recent call last):\nValueError: x\n", "Traceback (most recent call last):\nValueError: x\n", []),
            # Not an identifier: a digit too many, or part of a longer name.
            ("25 digits", step + "0", step + "0", []),
            ("inside a name", "x" + step, "x" + step, []),
            ("unknown ones, each once in the order first seen", " ".join(["__tw_%024x" % (i % 7) for i in (3, 1, 3, 5, 1)]),
             " ".join(["__tw_%024x" % (i % 7) for i in (3, 1, 3, 5, 1)]), ["__tw_%024x" % i for i in (3, 1, 5)]),
        ]
        for what, text, expected, unknown in cases:
            with self.subTest(what):
                self.assertEqual(traceback_decoder.decode(text, table), (expected, unknown))

    def test_malformed_tables_are_refused_with_their_line(self):
        directory = tempfile.mkdtemp(prefix="tw-tb-")
        self.addCleanup(shutil.rmtree, directory, True)
        for what, body in [("no tab", "# identifier\tfunction\n%s step\n" % OTHER),
                           ("short identifier", "__tw_abc\tstep\n"),
                           ("no name", "%s\t\n" % OTHER)]:
            with self.subTest(what):
                path = os.path.join(directory, "t.tsv")
                with open(path, "w") as f:
                    f.write(body)
                with self.assertRaisesRegex(traceback_decoder.TableError, r"t\.tsv:\d+: expected"):
                    traceback_decoder.load_table(path)

    def test_tables_are_looked_for_beside_a_build_and_an_install(self):
        cases = [
            ("build tree", "/b/python/corvane_private/wayfold", "/b/traceback_ids.tsv"),
            ("install", "/p/lib/python3.12/site-packages/corvane_private/wayfold",
             "/p/lib/debug/lib/python3.12/site-packages/corvane_private/wayfold/traceback_ids.tsv"),
        ]
        for what, package_dir, expected in cases:
            with self.subTest(what):
                self.assertIn(expected, traceback_decoder.candidates(None, package_dir))

    def test_a_crash_report_without_a_table_says_so_and_keeps_the_text(self):
        text = native_traceback()
        report = traceback_decoder.readable(text, "/nonexistent/build", "/nonexistent/python/corvane_private/wayfold")
        self.assertTrue(report.startswith(text))
        self.assertIn("no traceback_ids.tsv beside the build", report)
        self.assertEqual(traceback_decoder.readable(text, BUILD_DIR), traceback_decoder.decode(text, build_table())[0])


class CommandTest(unittest.TestCase):
    """`corvane traceback`: what it writes and its status."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tw-tbc-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = dict(os.environ, PYTHON=sys.executable, BUILD_DIR=BUILD_DIR)

    def run_tool(self, args, text, env=None):
        return subprocess.run([CORVANE, "traceback"] + args, input=text, capture_output=True, text=True,
                              env=env or self.env, timeout=60)

    def test_cases(self):
        text = native_traceback()
        decoded = traceback_decoder.decode(text, build_table())[0]
        report = os.path.join(self.dir, "crash.txt")
        with open(report, "w") as f:
            f.write(text)
        empty_table = os.path.join(self.dir, "empty.tsv")
        with open(empty_table, "w") as f:
            f.write("# identifier\tfunction\n")
        missing = os.path.join(self.dir, "missing.tsv")
        cases = [
            # what, arguments, status, stdout, text on stderr
            ("stdin, the build's table", [], 0, decoded, ""),
            ("a file", [report], 0, decoded, ""),
            ("no such table", ["--table", missing], 1, text, "no identifier table found; looked in:\n  " + missing),
            ("a table without the identifiers", ["--table", empty_table], 1, text, "1 identifier(s) not in"),
            ("no such file", [os.path.join(self.dir, "nope.txt")], 2, "", "cannot read"),
        ]
        for what, args, status, stdout, stderr in cases:
            with self.subTest(what):
                done = self.run_tool(args, text)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(done.stdout, stdout)
                self.assertIn(stderr, done.stderr)

    def test_without_any_table_it_lists_where_it_looked(self):
        build = os.path.join(self.dir, "build")
        # A copy of the build's package tree without its table beside it.
        shutil.copytree(os.path.join(BUILD_DIR, "python"), os.path.join(build, "python"))
        env = dict(self.env, BUILD_DIR=build)
        done = self.run_tool([], native_traceback(), env)
        self.assertEqual(done.returncode, 1)
        self.assertIn("__tw_", done.stdout)
        self.assertIn(os.path.join(build, "traceback_ids.tsv"), done.stderr)
        self.assertIn("pass --table FILE", done.stderr)


if __name__ == "__main__":
    unittest.main()
