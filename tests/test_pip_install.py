"""`pip wheel .` and `pip install .` offline into a fresh virtual environment of the interpreter the
build is for: what the wheel carries, the installed package and command working with nothing but
the environment, and `pip uninstall` leaving nothing behind."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

SOURCE_DIR = os.environ.get("TARROWIND_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SITE = os.path.join("lib", "python%d.%d" % sys.version_info[:2], "site-packages")
TOP_LEVEL = ("corvane", "corvane_private", "tarrowind_tools")
TABLE = "corvane_private/wayfold/traceback_ids.tsv"

PROBE = """
import json, sys
from corvane_private.wayfold import tarrowind
import corvane.common.params
print(json.dumps([tarrowind.__file__, corvane.common.params.__file__, callable(tarrowind.main)]))
"""


def clean_env(**extra):
    """No PYTHONPATH and no sanitizer settings: only what the environment itself holds counts."""
    env = {k: v for k, v in os.environ.items() if k in ("PATH", "HOME", "TMPDIR", "LANG", "JOBS")}
    env.setdefault("JOBS", "4")
    env.update(extra)
    return env


class PipInstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tw-pip-")
        cls.venv = os.path.join(cls.dir, "venv")
        subprocess.run([sys.executable, "-m", "venv", cls.venv], check=True, capture_output=True, timeout=300)
        cls.python = os.path.join(cls.venv, "bin", "python")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, True)

    def pip(self, *args):
        done = subprocess.run([self.python, "-m", "pip", "--disable-pip-version-check", "--no-cache-dir", *args],
                              cwd=self.dir, env=clean_env(PIP_NO_INDEX="1"), capture_output=True, text=True,
                              timeout=900)
        self.assertEqual(done.returncode, 0, done.stdout[-3000:] + done.stderr[-3000:])
        return done

    def in_venv(self, *argv, **kwargs):
        env = clean_env(PATH=os.path.join(self.venv, "bin") + os.pathsep + os.environ.get("PATH", ""))
        return subprocess.run(argv, cwd=self.dir, env=env, capture_output=True, text=True, timeout=120, **kwargs)

    def test_wheel_install_run_uninstall(self):
        wheels = os.path.join(self.dir, "wheels")
        self.pip("wheel", "--no-deps", "-w", wheels, SOURCE_DIR)
        (wheel,) = os.listdir(wheels)
        self.assertRegex(wheel, r"^tarrowind-[0-9.]+-cp%d%d-cp%d%d-linux_\w+\.whl$" % (sys.version_info[:2] * 2))
        with zipfile.ZipFile(os.path.join(wheels, wheel)) as archive:
            names = set(archive.namelist())
            dist_info = next(n.split("/")[0] for n in names if n.endswith(".dist-info/METADATA"))
            metadata = archive.read(dist_info + "/METADATA").decode()
            entry_points = archive.read(dist_info + "/entry_points.txt").decode()
            recorded = {line.split(",")[0] for line in archive.read(dist_info + "/RECORD").decode().splitlines()}
        self.assertIn("Name: tarrowind\n", metadata)
        self.assertIn("Requires-Python: >=3.12", metadata)
        self.assertIn("corvane = tarrowind_tools.commands:main", entry_points)
        self.assertEqual(recorded, names)
        expected = [
            "corvane_private/wayfold/runtime_common.py", "corvane/common/params.py", "corvane/cli.py",
            "tarrowind_tools/tarrowind_service.py", "tarrowind_tools/traceback_decoder.py",
            "tarrowind_tools/mapserver.py", "tarrowind_tools/mapview/map.js", "tarrowind_tools/viewer.py",
        ]
        for name in expected:
            self.assertIn(name, names)
        standin = os.path.join(SOURCE_DIR, "standin")
        for root, _, files in os.walk(os.path.join(standin, "corvane")):
            for name in files:
                if name.endswith(".py"):
                    self.assertIn(os.path.relpath(os.path.join(root, name), standin), names)
        self.assertTrue(any(n.startswith("corvane_private/wayfold/tarrowind.") and n.endswith(".so") for n in names))
        self.assertIn(TABLE, names)

        # `pip install .` from the source tree, offline: the same package.
        self.pip("install", SOURCE_DIR)
        done = self.in_venv(self.python, "-c", PROBE)
        self.assertEqual(done.returncode, 0, done.stderr)
        module, host, has_main = json.loads(done.stdout)
        self.assertTrue(has_main)
        for path in (module, host):
            self.assertTrue(path.startswith(os.path.join(self.venv, SITE) + os.sep), path)
        cases = [
            # the command and its arguments, text its output holds
            (["corvane", "--help"], "usage: corvane COMMAND"),
            (["corvane", "help", "service"], "usage: corvane service"),
            (["corvane", "help", "map"], "usage: corvane map"),
            (["corvane", "param", "--help"], "usage: corvane param"),
        ]
        for argv, text in cases:
            with self.subTest(argv=argv):
                done = self.in_venv(*argv)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(text, done.stdout)
        # The installed decoder finds the installed table.
        with open(os.path.join(self.venv, SITE, TABLE)) as table:
            some_id = next(line.split("\t")[0] for line in table if line.startswith("__tw_"))
        done = self.in_venv("corvane", "traceback", input='  File "x", line 1, in %s\n' % some_id)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("corvane_private.wayfold.tarrowind.", done.stdout)

        self.pip("uninstall", "-y", "tarrowind")
        # Not a file is left (pip keeps the folder of a namespace package such as corvane_private).
        left = [os.path.join(root, name) for top in TOP_LEVEL
                for root, _, names in os.walk(os.path.join(self.venv, SITE, top)) for name in names]
        self.assertEqual(left, [])
        self.assertFalse(os.path.exists(os.path.join(self.venv, "bin", "corvane")))
        self.assertEqual([n for n in os.listdir(os.path.join(self.venv, SITE)) if n.startswith("tarrowind")], [])

    def test_a_source_archive_builds_the_same_wheel(self):
        archives = os.path.join(self.dir, "sdist")
        os.mkdir(archives)
        hook = ("import sys; sys.path.insert(0, sys.argv[1]); import cmake_wheel; "
                "print(cmake_wheel.build_sdist(sys.argv[2]))")
        done = subprocess.run([self.python, "-c", hook, os.path.join(SOURCE_DIR, "wheel_backend"), archives],
                              env=clean_env(), capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        name = done.stdout.strip()
        with tarfile.open(os.path.join(archives, name)) as archive:
            members = archive.getnames()
            archive.extractall(archives, filter="data")
        base = name[: -len(".tar.gz")]
        for wanted in ("pyproject.toml", "CMakeLists.txt", "wheel_backend/cmake_wheel.py", "PKG-INFO"):
            self.assertIn("%s/%s" % (base, wanted), members)
        self.assertFalse([m for m in members if m.split("/")[1].startswith("build") or "__pycache__" in m])
        wheels = os.path.join(self.dir, "from-sdist")
        self.pip("wheel", "--no-deps", "-w", wheels, os.path.join(archives, base))
        self.assertEqual(len([w for w in os.listdir(wheels) if w.endswith(".whl")]), 1)


class SourceArchiveTest(unittest.TestCase):
    """A source archive of a tree without version control (a copy of this one)."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tw-sdist-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.tree = os.path.join(self.dir, "tree")
        shutil.copytree(SOURCE_DIR, self.tree, ignore=lambda folder, names: [
            n for n in names if n == "__pycache__" or (folder == SOURCE_DIR and (n.startswith("build") or n == ".git"))])
        self.out = os.path.join(self.dir, "out")
        os.mkdir(self.out)

    def sdist(self):
        hook = ("import sys; sys.path.insert(0, sys.argv[1]); import cmake_wheel; "
                "print(cmake_wheel.build_sdist(sys.argv[2]))")
        return subprocess.run([sys.executable, "-c", hook, os.path.join(self.tree, "wheel_backend"), self.out],
                              env=clean_env(), capture_output=True, text=True, timeout=120)

    def test_only_regular_files_and_links_within_the_tree_go_in(self):
        def fifo(path):
            os.mkfifo(path)

        def unix_socket(path):
            listener = socket.socket(socket.AF_UNIX)
            self.addCleanup(listener.close)
            listener.bind(path)

        cases = [
            # what is planted at tools/planted, how, the reason said
            ("a FIFO", fifo, "tools/planted (a FIFO)"),
            ("a socket", unix_socket, "tools/planted (a socket)"),
            ("an absolute link", lambda path: os.symlink("/etc/hostname", path),
             "tools/planted (a symbolic link to the absolute path /etc/hostname)"),
            ("a link out of the tree", lambda path: os.symlink("../../outside", path),
             "tools/planted (a symbolic link out of the tree (../../outside))"),
            ("a link to nothing", lambda path: os.symlink("no-such-file", path),
             "tools/planted (a symbolic link to nothing (no-such-file))"),
        ]
        planted = os.path.join(self.tree, "tools", "planted")
        for what, plant, reason in cases:
            with self.subTest(what):
                plant(planted)
                try:
                    done = self.sdist()
                finally:
                    os.unlink(planted)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertEqual(done.stderr.splitlines(), [
                    "cannot make a source archive of %s: only regular files and relative symbolic links within the "
                    "tree go in, and these are not: %s" % (self.tree, reason)])
                self.assertEqual(os.listdir(self.out), [])

        os.symlink("commands.py", os.path.join(self.tree, "tools", "linked.py"))
        os.symlink(os.path.join("..", "deploy"), os.path.join(self.tree, "tools", "linked-folder"))
        done = self.sdist()
        self.assertEqual(done.returncode, 0, done.stderr)
        with tarfile.open(os.path.join(self.out, done.stdout.strip())) as archive:
            links = {m.name.split("/", 1)[1]: m.linkname for m in archive.getmembers() if m.issym()}
            kinds = {m.type for m in archive.getmembers()}
        self.assertEqual(links, {"tools/linked.py": "commands.py", "tools/linked-folder": "../deploy"})
        self.assertEqual(kinds, {tarfile.REGTYPE, tarfile.SYMTYPE})


if __name__ == "__main__":
    unittest.main()
