"""Build trees and interpreters: a tree configured once with an interpreter it cannot use keeps
building with the one that worked before; a tree made for another interpreter, or an interpreter
that is not supported, is named as such; and every hint on the way from one interpreter's build
to another's works when followed literally."""

import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get("TARROWIND_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
with open(os.path.join(SOURCE_DIR, "tools", "supported_pythons"), encoding="ascii") as _f:
    SUPPORTED = _f.read().split()
SUPPORTED_TEXT = "supported: %s" % ", ".join(SUPPORTED)
THIS = "%d.%d" % sys.version_info[:2]


def cmake(*args):
    return subprocess.run(["cmake", *args], capture_output=True, text=True, timeout=300)


def one_line(text):
    return " ".join(text.split())


def env_function(*args):
    done = subprocess.run(["bash", "-c", '. "$0" && "$@"', os.path.join(SOURCE_DIR, "tools", "_env.sh"), *args],
                          capture_output=True, text=True, timeout=60)
    return done.stdout.strip() if done.returncode == 0 else None


def other_interpreter():
    """A supported CPython of another version than this one, or None."""
    for version in SUPPORTED:
        if version != THIS:
            found = env_function("find_python", version)
            if found and env_function("python_version", found) == version:
                return found, version
    return None


def fake_python(folder, version):
    """An executable that answers the version probe as a CPython of `version` would."""
    path = os.path.join(folder, "python%s" % version)
    with open(path, "w") as f:
        f.write("#!/bin/sh\necho %s\n" % version)
    os.chmod(path, 0o755)
    return path


class StaleInterpreterTest(unittest.TestCase):
    def test_a_wrong_interpreter_does_not_stay_in_the_cache(self):
        work = tempfile.mkdtemp(prefix="tw-tree-")
        self.addCleanup(shutil.rmtree, work, True)
        build = os.path.join(work, "build")
        not_python = os.path.join(work, "python3.12")
        with open(not_python, "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        os.chmod(not_python, 0o755)
        old = fake_python(work, "3.11")

        done = cmake("-S", SOURCE_DIR, "-B", build, "-DPython_EXECUTABLE=%s" % sys.executable, "-DTARROWIND_TESTS=OFF")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        cases = [
            # the interpreter given, what the refusal says
            (not_python, "%s does not run as a CPython: give -DPython_EXECUTABLE=" % not_python),
            (old, "%s is CPython 3.11, which is not supported (%s)" % (old, SUPPORTED_TEXT)),
        ]
        for given, said in cases:
            with self.subTest(given=os.path.basename(given)):
                done = cmake("-S", SOURCE_DIR, "-B", build, "-DPython_EXECUTABLE=%s" % given)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(said, one_line(done.stderr))
                self.assertIn("this build tree keeps %s" % sys.executable, one_line(done.stderr))
                # The next build (whose configure step runs again) goes on with the earlier interpreter.
                done = cmake("--build", build, "--target", "wayfold_python")
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                with open(os.path.join(build, "CMakeCache.txt")) as f:
                    self.assertIn("Python_EXECUTABLE:FILEPATH=%s\n" % sys.executable, f.read())


class InterpreterPathTest(unittest.TestCase):
    """A checkout of its own, so that its build trees are the test's."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tw-interp-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.repo = os.path.join(self.dir, "clone")
        top = set(os.listdir(SOURCE_DIR))
        shutil.copytree(SOURCE_DIR, self.repo, symlinks=True, ignore=lambda folder, names: [
            n for n in names if n == "__pycache__" or (folder == SOURCE_DIR and n in top and (n.startswith("build") or n == ".git"))])
        self.corvane = os.path.join(self.repo, "tools", "corvane")
        self.env = {k: v for k, v in os.environ.items() if k not in ("PYTHON", "BUILD_DIR", "PYTHONPATH")}
        self.env.update(JOBS="2", CORVANE_PARAMS_DIR=os.path.join(self.dir, "p"), CORVANE_MSG_DIR=os.path.join(self.dir, "m"))

    def run_service(self, python):
        return subprocess.run([self.corvane, "service"], env=dict(self.env, PYTHON=python), capture_output=True,
                              text=True, timeout=120)

    def follow(self, hint):
        """Runs a hint as a user pasting it into a shell would."""
        return subprocess.run(["bash", "-c", hint], env=self.env, capture_output=True, text=True, timeout=900)

    def test_an_unsupported_interpreter_is_named_with_the_supported_list(self):
        old = fake_python(self.dir, "3.11")
        done = self.run_service(old)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(done.stderr.splitlines(), ["%s is CPython 3.11, which is not supported (%s); set "
                                                    "PYTHON=/path/to/python3.X, one of %s" % (old, SUPPORTED_TEXT, ", ".join(SUPPORTED))])

    def test_moving_to_another_interpreter_every_hint_works_as_given(self):
        other = other_interpreter()
        if other is None:
            self.skipTest("no second supported interpreter on this machine")
        python, version = other
        own_tree = os.path.join(self.repo, "build" + env_function("build_suffix", python))
        # Not built for it: the hint names the interpreter.
        done = self.run_service(python)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("is not built in %s; build it with: cmake -S %s -B %s -DPython_EXECUTABLE=%s && cmake --build %s -j 2"
                      % (own_tree, self.repo, own_tree, python, own_tree), done.stderr)
        # That tree made for this interpreter instead (as a hint without the interpreter made it).
        done = cmake("-S", self.repo, "-B", own_tree, "-DPython_EXECUTABLE=%s" % sys.executable, "-DTARROWIND_TESTS=OFF")
        self.assertEqual(done.returncode, 0, done.stderr)
        done = cmake("-S", self.repo, "-B", own_tree, "-DPython_EXECUTABLE=%s" % python)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("%s is a build tree for %s (CPython %s), not for %s (CPython %s): start it afresh: rm -rf %s && "
                      "cmake -S %s -B %s -DPython_EXECUTABLE=%s" % (own_tree, sys.executable, THIS, python, version,
                                                                     own_tree, self.repo, own_tree, python),
                      one_line(done.stderr))
        done = self.run_service(python)
        self.assertEqual(done.returncode, 1, done.stderr)
        line, = done.stderr.splitlines()
        self.assertIn("is set up to be built for Python %s (%s), but this is Python %s" % (THIS, sys.executable, version),
                      line)
        hint = line.split("start %s afresh for this one: " % own_tree, 1)[1]
        self.assertEqual(shlex.split(hint)[:3], ["rm", "-rf", own_tree])
        built = self.follow(hint)
        self.assertEqual(built.returncode, 0, built.stdout[-3000:] + built.stderr[-3000:])
        # Now the service runs on it, and stops on its signal.
        err = os.path.join(self.dir, "service.err")
        with open(err, "wb") as f:
            proc = subprocess.Popen([self.corvane, "service"], env=dict(self.env, PYTHON=python), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=f)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        deadline = time.monotonic() + 60
        while proc.poll() is None and time.monotonic() < deadline:
            with open(err, "rb") as f:
                if b"render daemon started" in f.read():
                    break
            time.sleep(0.05)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=30), 0, open(err, "rb").read().decode("utf-8", "replace"))
        # And the tree this interpreter was built in, asked to run the other, says where to go.
        done = subprocess.run([sys.executable, os.path.join(self.repo, "tools", "tarrowind_service.py"), "--build-dir",
                               own_tree], env=self.env, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("is built for Python %s (%s), but this is Python %s" % (version, python, THIS), done.stderr)
        self.assertIn("run it with PYTHON=%s %s service" % (python, self.corvane), done.stderr)


if __name__ == "__main__":
    unittest.main()
