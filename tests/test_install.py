"""`cmake --install`: the layout of each component, and the installed package imported by a fresh
interpreter that sees nothing but the install."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("TARROWIND_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.environ.get("TARROWIND_BUILD_DIR") or os.path.join(SOURCE_DIR, "build")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))

import traceback_decoder  # noqa: E402

SITE = os.path.join("lib", "python%d.%d" % sys.version_info[:2], "site-packages")
PACKAGE = os.path.join(SITE, "corvane_private", "wayfold")
TABLE = os.path.join("lib", "debug", PACKAGE, "traceback_ids.tsv")
HOST_MODULES = ("corvane.plexan.messaging", "corvane.common.issue_debug", "corvane.common.params",
                "corvane.common.realtime", "corvane.common.murkel", "corvane.common.gps")

# Run by the fresh interpreter: where the module and every host module it bound came from.
PROBE = """
import json, sys
from corvane_private.wayfold import tarrowind
print(json.dumps({"module": tarrowind.__file__,
                  "loaded": {name: getattr(mod, "__file__", None) for name, mod in sys.modules.items()
                             if name.split(".")[0] in ("corvane", "corvane_private")},
                  "params": tarrowind.Params.__module__, "main": callable(tarrowind.main)}))
"""


def standin_sources():
    """Every Python file of the stand-in host, relative to standin/: what its install must hold."""
    standin = os.path.join(SOURCE_DIR, "standin")
    return {os.path.relpath(os.path.join(root, name), standin)
            for root, _, names in os.walk(os.path.join(standin, "corvane")) for name in names if name.endswith(".py")}


def files_under(prefix):
    found = set()
    for root, _, names in os.walk(prefix):
        for name in names:
            found.add(os.path.relpath(os.path.join(root, name), prefix))
    return found


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tw-inst-")
        cls.prefixes = {}
        for component in (None, "tarrowind", "standin", "tools", "debug"):
            prefix = os.path.join(cls.dir, component or "all")
            command = ["cmake", "--install", BUILD_DIR, "--prefix", prefix]
            if component:
                command += ["--component", component]
            subprocess.run(command, check=True, capture_output=True, timeout=120)
            cls.prefixes[component] = prefix

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, True)

    def fresh_import(self, pythonpath):
        """Imports the module in an interpreter without site, user site or any other setting."""
        cwd = tempfile.mkdtemp(dir=self.dir)
        # Only the sanitizer run's own settings pass through: its runtime must be preloaded.
        env = {k: v for k, v in os.environ.items() if k in ("LD_PRELOAD", "PYTHONMALLOC") or k.endswith("SAN_OPTIONS")}
        env["PYTHONPATH"] = pythonpath
        return subprocess.run([sys.executable, "-S", "-s", "-c", PROBE], cwd=cwd, env=env,
                              capture_output=True, text=True, timeout=60)

    def test_components_hold_what_they_should(self):
        everything = files_under(self.prefixes[None])
        module = [f for f in everything if f.startswith(os.path.join(PACKAGE, "tarrowind.")) and f.endswith(".so")]
        self.assertEqual(len(module), 1, sorted(everything))
        cases = [
            ("tarrowind", {module[0], os.path.join(PACKAGE, "__init__.py"), os.path.join(PACKAGE, "runtime_common.py")}),
            ("debug", {TABLE}),
        ]
        for component, expected in cases:
            with self.subTest(component):
                self.assertEqual(files_under(self.prefixes[component]), expected)
        with self.subTest("standin"):
            host = files_under(self.prefixes["standin"])
            for name in HOST_MODULES:
                self.assertIn(os.path.join(SITE, *name.split(".")) + ".py", host)
            self.assertEqual(host, {os.path.join(SITE, name) for name in standin_sources()})
            self.assertTrue(all(f.startswith(os.path.join(SITE, "corvane") + os.sep) and f.endswith(".py") for f in host), host)
        with self.subTest("tools"):
            tools = files_under(self.prefixes["tools"])
            for name in ("commands.py", "tarrowind_service.py", "traceback_decoder.py", "mapserver.py", "mapview/map.js"):
                self.assertIn(os.path.join(SITE, "tarrowind_tools", name), tools)
            self.assertTrue(all(f.startswith(os.path.join(SITE, "tarrowind_tools") + os.sep) for f in tools), tools)
        with self.subTest("all"):
            components = ("tarrowind", "standin", "tools", "debug")
            self.assertEqual(everything, set().union(*(files_under(self.prefixes[c]) for c in components)))

    def test_the_install_alone_is_enough(self):
        prefix = self.prefixes[None]
        done = self.fresh_import(os.path.join(prefix, SITE))
        self.assertEqual(done.returncode, 0, done.stderr)
        seen = json.loads(done.stdout)
        self.assertTrue(seen["main"])
        self.assertEqual(seen["params"], "corvane.common.params")
        for name in HOST_MODULES + ("corvane_private.wayfold.runtime_common",):
            self.assertIn(name, seen["loaded"])
        for name, path in seen["loaded"].items():
            if path:
                with self.subTest(name):
                    self.assertTrue(path.startswith(os.path.join(prefix, SITE) + os.sep), path)

    def test_the_module_runs_on_the_host_first_on_the_path(self):
        own_host = os.path.join(SOURCE_DIR, "standin")  # stands for a user's own host
        cases = [
            ("module alone", os.path.join(self.prefixes["tarrowind"], SITE), None),
            ("own host first", own_host + os.pathsep + os.path.join(self.prefixes["tarrowind"], SITE), own_host),
            ("own host before the stand-in", own_host + os.pathsep + os.path.join(self.prefixes[None], SITE), own_host),
        ]
        for what, pythonpath, host in cases:
            with self.subTest(what):
                done = self.fresh_import(pythonpath)
                if host is None:
                    self.assertNotEqual(done.returncode, 0)
                    self.assertIn("No module named 'corvane'", done.stderr)
                    continue
                self.assertEqual(done.returncode, 0, done.stderr)
                loaded = json.loads(done.stdout)["loaded"]
                for name in HOST_MODULES:
                    self.assertTrue(loaded[name].startswith(host + os.sep), loaded[name])

    def test_the_decoder_finds_the_installed_table(self):
        prefix = self.prefixes[None]
        found = traceback_decoder.find_table(traceback_decoder.candidates(None, os.path.join(prefix, PACKAGE)))
        self.assertEqual(found, os.path.join(prefix, TABLE))
        with open(found) as f, open(os.path.join(BUILD_DIR, "traceback_ids.tsv")) as g:
            self.assertEqual(f.read(), g.read())
        # The shipped module alone has no table.
        alone = self.prefixes["tarrowind"]
        self.assertIsNone(traceback_decoder.find_table(traceback_decoder.candidates(None, os.path.join(alone, PACKAGE))))


if __name__ == "__main__":
    unittest.main()
