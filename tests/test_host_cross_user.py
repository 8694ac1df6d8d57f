"""What another local user can do to the stand-in host's folders and sockets: nothing.

Each case runs in a private mount namespace with fresh, empty /tmp and /run/user, so nothing
outside the test is touched; the other user is `nobody`, switched to with setpriv. Root only.
"""

import json
import os
import shutil
import subprocess
import sys
import textwrap
import unittest

SOURCE_DIR = os.environ.get("TARROWIND_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OTHER_UID = 65534
# The other user's interpreter: the system's, which any user may run.
OTHER_PYTHON = "/usr/bin/python3"

# Runs as root inside the namespace: mounts the private folders, then each scenario, printing
# one JSON line per scenario with what happened.
DRIVER = textwrap.dedent(r"""
    import json, os, subprocess, sys
    sys.path.insert(0, os.path.join(sys.argv[1], "standin"))
    for folder in ("/tmp", "/run/user"):
        if os.path.isdir(folder):
            subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", folder], check=True)
    for name in ("CORVANE_MSG_DIR", "XDG_RUNTIME_DIR", "CORVANE_PARAMS_DIR"):
        os.environ.pop(name, None)
    from corvane.plexan import messaging
    from corvane.common.params import Params

    def other(code):
        done = subprocess.run(["setpriv", "--reuid=@UID@", "--regid=@UID@", "--clear-groups",
                               "@PYTHON@", "-c", code], capture_output=True, text=True)
        return (done.stdout + done.stderr).strip()

    def attempt(make):
        try:
            thing = make()
        except OSError as exc:
            return "refused: %s" % exc
        thing.close() if hasattr(thing, "close") else None
        return "accepted"

    fallback = messaging.endpoint_dir()
    report = {"fallback": fallback}
    other("import os; os.mkdir(%r, 0o700)" % fallback)
    report["made by the other user"] = attempt(lambda: messaging.PubMaster(["cvNavState"]))
    subprocess.run(["rm", "-rf", fallback], check=True)
    other("import os; os.symlink('/tmp', %r)" % fallback)
    report["a link to /tmp"] = attempt(lambda: messaging.SubMaster(["cvNavState"]))
    os.unlink(fallback)
    os.mkdir(fallback)
    os.chmod(fallback, 0o777)
    report["open to others"] = attempt(lambda: messaging.PubMaster(["cvNavState"]))
    os.rmdir(fallback)

    pm = messaging.PubMaster(["cvNavState"])
    report["own folder"] = "mode %o" % (os.stat(fallback).st_mode & 0o777)
    report["other connects to an endpoint"] = other(
        "import socket\ns = socket.socket(socket.AF_UNIX)\ntry:\n s.connect(%r); print('connected')\n"
        "except OSError as e: print('refused', e.errno)" % os.path.join(fallback, "cvNavState"))
    report["other plants a lock file"] = other(
        "try:\n open(%r, 'w'); print('planted')\nexcept OSError as e: print('refused', e.errno)"
        % os.path.join(fallback, "gpsLocation.lock"))
    pm.close()

    store = "/tmp/params-of-other"
    other("import os; os.mkdir(%r, 0o700)" % store)
    report["store of the other user"] = attempt(lambda: Params(store))
    os.makedirs("/tmp/shared-params", mode=0o755)
    os.chmod("/tmp/shared-params", 0o755)
    report["store open to others"] = attempt(lambda: Params("/tmp/shared-params"))
    own = Params("/tmp/own-params")
    own.put("NavigationRoute", b"{}")
    report["other reads a setting"] = other(
        "try:\n open(%r).read(); print('read')\nexcept OSError as e: print('refused', e.errno)"
        % own.get_param_path("NavigationRoute"))
    report["other writes a setting"] = other(
        "try:\n open(%r, 'w'); print('written')\nexcept OSError as e: print('refused', e.errno)"
        % os.path.join(own.path, "NavigationEnabled"))

    # A stats file in the shared temporary folder, where the other user planted a link.
    from corvane.common.safe_write import write_atomic
    with open("/tmp/victim", "w") as f:
        f.write("mine")
    other("import os; os.symlink('/tmp/victim', '/tmp/stats.json')")
    write_atomic("/tmp/stats.json", "{}")
    st = os.lstat("/tmp/stats.json")
    report["stats file over a planted link"] = "%s, owner %d, victim %r" % (
        "regular" if os.path.isfile("/tmp/stats.json") and not os.path.islink("/tmp/stats.json") else "link",
        st.st_uid, open("/tmp/victim").read())
    print(json.dumps(report))
""").replace("@UID@", str(OTHER_UID)).replace("@PYTHON@", OTHER_PYTHON)


def _usable():
    if os.geteuid() != 0:
        return "needs root, to switch to another user"
    for tool in ("unshare", "setpriv", "mount"):
        if shutil.which(tool) is None:
            return "needs %s" % tool
    if not os.access(OTHER_PYTHON, os.X_OK):
        return "needs %s for the other user" % OTHER_PYTHON
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
    if probe.returncode != 0:
        return "cannot make a mount namespace here: %s" % probe.stderr.decode(errors="replace").strip()
    return None


@unittest.skipIf(_usable(), _usable())
class CrossUserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        done = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, "-c", DRIVER, SOURCE_DIR],
                              capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise AssertionError("the scenarios failed:\n" + done.stdout + done.stderr)
        cls.report = json.loads(done.stdout.strip().splitlines()[-1])

    def test_the_shared_temporary_fallback_cannot_be_taken_or_redirected(self):
        self.assertEqual(self.report["fallback"], "/tmp/corvane-msg-0")
        cases = {
            "made by the other user": "belongs to another user",
            "a link to /tmp": "is a symbolic link",
            "open to others": "open to other users",
        }
        for case, reason in cases.items():
            with self.subTest(case):
                self.assertTrue(self.report[case].startswith("refused"), self.report[case])
                self.assertIn(reason, self.report[case])
                self.assertIn("CORVANE_MSG_DIR", self.report[case])

    def test_no_other_user_reaches_an_endpoint_or_its_lock(self):
        self.assertEqual(self.report["own folder"], "mode 700")
        self.assertEqual(self.report["other connects to an endpoint"], "refused 13")
        self.assertEqual(self.report["other plants a lock file"], "refused 13")

    def test_a_stats_file_replaces_a_planted_link_and_follows_none(self):
        self.assertEqual(self.report["stats file over a planted link"], "regular, owner 0, victim 'mine'")

    def test_a_settings_store_must_be_private(self):
        self.assertIn("belongs to another user", self.report["store of the other user"])
        self.assertIn("open to other users", self.report["store open to others"])
        self.assertEqual(self.report["other reads a setting"], "refused 13")
        self.assertEqual(self.report["other writes a setting"], "refused 13")


if __name__ == "__main__":
    unittest.main()
