"""A build tree configured once with an interpreter it cannot use keeps building with the one that
worked before, instead of failing at every `cmake --build` until someone configures it again."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("TARROWIND_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def cmake(*args):
    return subprocess.run(["cmake", *args], capture_output=True, text=True, timeout=300)


class StaleInterpreterTest(unittest.TestCase):
    def test_a_wrong_interpreter_does_not_stay_in_the_cache(self):
        work = tempfile.mkdtemp(prefix="tw-tree-")
        self.addCleanup(shutil.rmtree, work, True)
        build = os.path.join(work, "build")
        not_python = os.path.join(work, "python3.12")
        with open(not_python, "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        os.chmod(not_python, 0o755)

        done = cmake("-S", SOURCE_DIR, "-B", build, "-DPython_EXECUTABLE=%s" % sys.executable, "-DTARROWIND_TESTS=OFF")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        done = cmake("-S", SOURCE_DIR, "-B", build, "-DPython_EXECUTABLE=%s" % not_python)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("%s is not a Python" % not_python, " ".join(done.stderr.split()))
        # The next build (whose configure step runs again) goes on with the earlier interpreter.
        done = cmake("--build", build, "--target", "wayfold_python")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            self.assertIn("Python_EXECUTABLE:FILEPATH=%s\n" % sys.executable, f.read())


if __name__ == "__main__":
    unittest.main()
