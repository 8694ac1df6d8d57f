"""The built module exports exactly PyInit_tarrowind, and the shared export check (also run by
the cross and emulated Arm builds) tells a clean shared object from ones that export more."""

import glob
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ.get("TARROWIND_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.environ.get("TARROWIND_BUILD_DIR") or os.path.join(SOURCE_DIR, "build")
CHECKER = os.path.join(SOURCE_DIR, "scripts", "check_exports.sh")

ENTRY = ('#define EXPORTED __attribute__((visibility("default")))\n'
         'extern "C" EXPORTED void* PyInit_tarrowind() { return nullptr; }\n')
# Shared objects the check must judge: (name, source besides the entry point, accepted). They are
# built with hidden visibility, as the module is.
FIXTURES = [
    ("entry_only", "", True),
    ("hidden_helpers", "static int helper() { return 1; }\n"
                       "int shared_helper() { return helper(); }\n", True),
    # What std::to_string left behind: a static local of an inline function in a namespace of
    # default visibility, as the C++ runtime's headers declare theirs; GNU-unique.
    ("gnu_unique", "namespace EXPORTED runtime {\n"
                   "inline int& counter() { static int count = 0; return count; }\n}\n"
                   "int bump() { return ++runtime::counter(); }\n", False),
    ("extra_function", 'extern "C" EXPORTED int tarrowind_extra() { return 2; }\n', False),
    ("extra_data", 'extern "C" EXPORTED int tarrowind_table[4] = {1, 2, 3, 4};\n', False),
    ("weak_symbol", 'extern "C" EXPORTED __attribute__((weak)) int tarrowind_weak() { return 3; }\n', False),
]


def check(path):
    return subprocess.run(["bash", CHECKER, path], capture_output=True, text=True, timeout=60)


class BuiltModuleExportsTest(unittest.TestCase):
    def test_module_exports_only_its_entry_point(self):
        modules = glob.glob(os.path.join(BUILD_DIR, "python", "corvane_private", "wayfold", "tarrowind*.so"))
        self.assertEqual(len(modules), 1, modules)
        result = check(modules[0])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "exports: PyInit_tarrowind\n")


@unittest.skipUnless(shutil.which("g++") and shutil.which("nm"), "needs g++ and nm")
class ExportCheckTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tw-exports-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, True)

    def build(self, name, source):
        source_path = os.path.join(self.dir, name + ".cpp")
        with open(source_path, "w") as f:
            f.write(ENTRY + source)
        path = os.path.join(self.dir, name + ".so")
        subprocess.run(["g++", "-shared", "-fPIC", "-O1", "-fvisibility=hidden", source_path, "-o", path],
                       check=True, capture_output=True, timeout=120)
        return path

    def test_fixtures(self):
        for name, source, accepted in FIXTURES:
            with self.subTest(name=name):
                result = check(self.build(name, source))
                self.assertEqual(result.returncode == 0, accepted, result.stdout + result.stderr)
                if not accepted:
                    self.assertIn("PyInit_tarrowind", result.stderr)
                    self.assertRegex(result.stderr, r"\n[a-zA-Z] \S*(counter|tarrowind_)")

    def test_missing_entry_point_is_refused(self):
        source_path = os.path.join(self.dir, "empty.cpp")
        with open(source_path, "w") as f:
            f.write("int unused_but_local() { return 0; }\n")
        path = os.path.join(self.dir, "empty.so")
        subprocess.run(["g++", "-shared", "-fPIC", "-fvisibility=hidden", source_path, "-o", path],
                       check=True, capture_output=True, timeout=120)
        result = check(path)
        self.assertEqual(result.returncode, 1)
        self.assertIn("(nothing)", result.stderr)


if __name__ == "__main__":
    unittest.main()
