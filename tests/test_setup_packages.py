"""The set-up that the demo, the test command and CI share: scripts/ensure_packages.sh and its
table, run against stand-ins for `id` and `apt-get`."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ.get("TARROWIND_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(SOURCE_DIR, "scripts", "ensure_packages.sh")
TABLE = os.path.join(SOURCE_DIR, "scripts", "packages.tsv")
USERS = {"demo", "test", "ci"}

# A table whose probes the stand-in apt-get can satisfy: installing PACKAGE puts a command
# named after it into the stand-in bin directory.
FAKE_TABLE = """\
# package     probe                 needed by
present-pkg   cmd:sh                demo,test
fake-pkg      cmd:fake-pkg-tool     demo
ci-only-pkg   cmd:ci-only-pkg-tool  ci
python{version}-venv  py:fake_venv  test
"""

# A stand-in interpreter 3.14 that imports fake_venv once the stand-in apt-get installed
# python3.14-venv, and a dpkg-query that owns the interpreters whose name says so.
PYTHON = """#!/bin/sh
case "$2" in
  *version_info*) echo 3.14 ;;
  *fake_venv*) [ -e "{bin}/python3.14-venv-tool" ] ;;
  *) exit 1 ;;
esac
"""
DPKG_QUERY = """#!/bin/sh
case "$2" in *packaged*) echo "python3.14-minimal: $2" ;; *) exit 1 ;; esac
"""

APT_GET = """#!/bin/sh
echo "$DEBIAN_FRONTEND $*" >>"{log}"
[ "$1" = install ] || exit 0
[ -e "{fail}" ] && {{ echo "E: unable to locate package" >&2; exit 100; }}
for arg in "$@"; do
  case "$arg" in -*|install) ;; *) printf '#!/bin/sh\\n' >"{bin}/$arg-tool"; chmod +x "{bin}/$arg-tool" ;; esac
done
"""


def executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IEXEC)


class EnsurePackagesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tw-setup-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        scripts = os.path.join(self.dir, "scripts")
        os.makedirs(scripts)
        shutil.copy(SCRIPT, scripts)
        with open(os.path.join(scripts, "packages.tsv"), "w") as f:
            f.write(FAKE_TABLE)
        self.script = os.path.join(scripts, "ensure_packages.sh")
        self.bin = os.path.join(self.dir, "bin")
        os.makedirs(self.bin)
        self.apt_log = os.path.join(self.dir, "apt.log")
        self.fail_flag = os.path.join(self.dir, "apt-fails")
        executable(os.path.join(self.bin, "apt-get"), APT_GET.format(log=self.apt_log, fail=self.fail_flag, bin=self.bin))
        executable(os.path.join(self.bin, "dpkg-query"), DPKG_QUERY)
        for name in ("packaged-python3.14", "own-python3.14"):
            executable(os.path.join(self.bin, name), PYTHON.format(bin=self.bin))

    def run_as(self, uid, *args, python=None):
        executable(os.path.join(self.bin, "id"), "#!/bin/sh\necho %d\n" % uid)
        env = {"PATH": self.bin + os.pathsep + "/usr/bin:/bin", "HOME": self.dir}
        if python:
            env["PYTHON"] = python
        return subprocess.run(["bash", self.script, *args], capture_output=True, text=True, env=env, timeout=60)

    def apt_calls(self):
        if not os.path.exists(self.apt_log):
            return []
        with open(self.apt_log) as f:
            return f.read().splitlines()

    def test_cases(self):
        install = "apt-get install -y --no-install-recommends fake-pkg"
        cases = [
            # what, uid, arguments, status, stderr (exact), apt-get calls[, PYTHON]
            ("nothing missing", 1000, ["test"], 0, "", []),
            ("non-root: one line to run", 1000, ["demo"], 0,
             "setup: missing fake-pkg; install with: sudo apt-get update && sudo %s\n" % install, []),
            ("non-root, strict", 1000, ["--strict", "demo"], 1,
             "setup: missing fake-pkg; install with: sudo apt-get update && sudo %s\n" % install, []),
            ("two commands, each package once", 1000, ["demo", "ci"], 0,
             "setup: missing fake-pkg ci-only-pkg; install with: sudo apt-get update && sudo "
             "apt-get install -y --no-install-recommends fake-pkg ci-only-pkg\n", []),
            ("root installs", 0, ["demo"], 0, "setup: installing fake-pkg (needed by demo)\n",
             ["noninteractive update", "noninteractive install -y --no-install-recommends fake-pkg"]),
            ("unknown option", 1000, ["--bogus", "demo"], 2, "ensure_packages: unknown option --bogus\n", []),
            ("no command named", 1000, [], 2, "usage: ensure_packages.sh [--list|--strict] demo|test|ci ...\n", []),
            ("a packaged interpreter gets its own version's package", 0, ["test"], 0,
             "setup: installing python3.14-venv (needed by test)\n",
             ["noninteractive update", "noninteractive install -y --no-install-recommends python3.14-venv"],
             "packaged-python3.14"),
            ("non-root: the line names that package", 1000, ["test"], 0,
             "setup: missing python3.14-venv; install with: sudo apt-get update && sudo "
             "apt-get install -y --no-install-recommends python3.14-venv\n", [], "packaged-python3.14"),
            ("an interpreter of no package: apt cannot help", 0, ["test"], 0, "", [], "own-python3.14"),
            ("an interpreter that is not there", 0, ["test"], 0, "", [], "no-such-python"),
        ]
        for what, uid, args, status, stderr, calls, *python in cases:
            with self.subTest(what):
                for name in os.listdir(self.bin):
                    if name.endswith("-tool"):
                        os.unlink(os.path.join(self.bin, name))
                if os.path.exists(self.apt_log):
                    os.unlink(self.apt_log)
                done = self.run_as(uid, *args, python=python[0] if python else None)
                self.assertEqual((done.returncode, done.stderr, done.stdout), (status, stderr, ""))
                self.assertEqual(self.apt_calls(), calls)

    def test_a_failing_install_is_reported_and_the_caller_goes_on(self):
        open(self.fail_flag, "w").close()
        for args, status in [(["demo"], 0), (["--strict", "demo"], 1)]:
            with self.subTest(args=args):
                done = self.run_as(0, *args)
                self.assertEqual(done.returncode, status)
                self.assertIn("E: unable to locate package", done.stderr)
                self.assertIn("going on without fake-pkg", done.stderr)
                self.assertIn("still missing after installing: fake-pkg", done.stderr)

    def test_list_names_the_packages_of_the_commands(self):
        cases = [
            (["demo"], None, "present-pkg\nfake-pkg\n"),
            (["test"], None, "present-pkg\n"),
            (["test"], "packaged-python3.14", "present-pkg\npython3.14-venv\n"),
        ]
        for args, python, listed in cases:
            with self.subTest(args=args, python=python):
                done = self.run_as(1000, "--list", *args, python=python)
                self.assertEqual((done.returncode, done.stdout), (0, listed))

    def test_the_project_table_is_well_formed(self):
        packages = []
        with open(TABLE) as f:
            for number, line in enumerate(f, 1):
                if not line.strip() or line.startswith("#"):
                    continue
                with self.subTest(line=number):
                    fields = line.split()
                    self.assertEqual(len(fields), 3, line)
                    package, probe, users = fields
                    self.assertRegex(probe, r"^(cmd|lib|py):\S+$")
                    # Only a package for the interpreter's own version names it.
                    self.assertEqual("{version}" in package, probe.startswith("py:"), line)
                    self.assertLessEqual(set(users.split(",")), USERS, line)
                    packages.append(package)
        self.assertEqual(len(packages), len(set(packages)), "a package listed twice")
        # The messaging library is what every command needs.
        for user in ("demo", "test"):
            done = subprocess.run(["bash", SCRIPT, "--list", user], capture_output=True, text=True, timeout=60)
            self.assertIn("libzmq5", done.stdout.split())


if __name__ == "__main__":
    unittest.main()
