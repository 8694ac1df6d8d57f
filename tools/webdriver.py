"""A headless Chromium driven through chromedriver's WebDriver HTTP interface (standard library).

    with Browser.start() as b:
        b.get("http://127.0.0.1:8765/")
        b.execute("return document.title")
        b.screenshot("page.png")

CORVANE_CHROMIUM and CORVANE_CHROMEDRIVER name the programs; otherwise they are looked up on
PATH. `find_programs()` returns None when either is missing, so callers can skip.
"""

import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

CHROMIUM_ENV = "CORVANE_CHROMIUM"
CHROMEDRIVER_ENV = "CORVANE_CHROMEDRIVER"
# The Element reference key every WebDriver implementation uses.
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(RuntimeError):
    pass


def _which(env, names):
    configured = os.environ.get(env)
    if configured:
        return shutil.which(configured)
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    return None


def find_programs():
    """(chromium, chromedriver) paths, or None when either is not installed."""
    chromium = _which(CHROMIUM_ENV, ("chromium", "chromium-browser"))
    driver = _which(CHROMEDRIVER_ENV, ("chromedriver",))
    if not chromium or not driver:
        return None
    return chromium, driver


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Browser:
    def __init__(self, driver_proc, base, session, profile, log):
        self._proc = driver_proc
        self._base = base
        self._session = session
        self._profile = profile
        self._log = log

    @classmethod
    def start(cls, width=1024, height=768, log_path=None):
        programs = find_programs()
        if programs is None:
            raise WebDriverError("chromium or chromedriver is not installed")
        chromium, driver = programs
        port = _free_port()
        log = open(log_path or os.devnull, "ab")
        # A sanitizer runtime preloaded for the tests' own processes has no business in the browser.
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
        proc = subprocess.Popen([driver, "--port=%d" % port], stdout=log, stderr=log, stdin=subprocess.DEVNULL, env=env)
        base = "http://127.0.0.1:%d" % port
        profile = tempfile.mkdtemp(prefix="tw-chromium-")
        args = [
            "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile, "--window-size=%d,%d" % (width, height),
            "--hide-scrollbars", "--force-device-scale-factor=1",
        ]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium refuses to start as root with its sandbox
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": chromium, "args": args},
        }}}
        try:
            deadline = time.monotonic() + 20.0
            while True:
                try:
                    _request("GET", base + "/status", None, 2.0)
                    break
                except (OSError, WebDriverError):
                    if proc.poll() is not None or time.monotonic() > deadline:
                        raise WebDriverError("chromedriver did not start")
                    time.sleep(0.05)
            value = _request("POST", base + "/session", caps, 60.0)
            return cls(proc, base, value["sessionId"], profile, log)
        except BaseException:
            proc.kill()
            proc.wait()
            log.close()
            shutil.rmtree(profile, True)
            raise

    def _call(self, method, path, body=None, timeout=30.0):
        return _request(method, "%s/session/%s%s" % (self._base, self._session, path), body, timeout)

    def get(self, url):
        self._call("POST", "/url", {"url": url})

    def execute(self, script, *args):
        return self._call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def find(self, css):
        """The element id of the first match, or None."""
        found = self._call("POST", "/elements", {"using": "css selector", "value": css})
        return found[0][ELEMENT_KEY] if found else None

    def text(self, element):
        """The element's rendered text, as a reader sees it."""
        return self._call("GET", "/element/%s/text" % element)

    def displayed(self, element):
        return self._call("GET", "/element/%s/displayed" % element)

    def click(self, element):
        self._call("POST", "/element/%s/click" % element, {})

    def screenshot(self, path):
        data = base64.b64decode(self._call("GET", "/screenshot"))
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
        return path

    def set_viewport(self, width, height):
        """Resizes the window so that the page's own area (innerWidth, innerHeight) is this size."""
        want = (width, height)
        for _ in range(3):
            inner = self.execute("return [window.innerWidth, window.innerHeight];")
            if tuple(inner) == want:
                return
            rect = self._call("GET", "/window/rect")
            self._call("POST", "/window/rect", {"width": rect["width"] + width - inner[0],
                                                "height": rect["height"] + height - inner[1]})
        raise WebDriverError("the page area stays %s, not %dx%d" % (inner, width, height))

    def wait_for(self, script, timeout=15.0, interval=0.05, what=None):
        """Runs `script` until it returns a true value; returns it, or raises on timeout."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.execute(script)
            if value:
                return value
            if time.monotonic() > deadline:
                raise TimeoutError("page did not show %s within %.0f s" % (what or script, timeout))
            time.sleep(interval)

    def close(self):
        # The browser is chromedriver's child: after a hung page neither ends it, so every
        # process under the driver is ended by its id (and start time, against reuse).
        tree = _descendants(self._proc.pid)
        try:
            _request("DELETE", "%s/session/%s" % (self._base, self._session), None, 10.0)
        except (OSError, WebDriverError):
            pass
        finally:
            tree += [p for p in _descendants(self._proc.pid) if p not in tree]
            self._proc.terminate()
            try:
                self._proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
            _end(tree)
            self._log.close()
            shutil.rmtree(self._profile, True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _started(pid):
    """The start time of process `pid` (clock ticks since boot), or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            return int(f.read().rsplit(b")", 1)[1].split()[19])
    except (OSError, ValueError, IndexError):
        return None


def _descendants(pid):
    """Every process below `pid`, as (pid, start time), parents first."""
    found, todo = [], [pid]
    while todo:
        parent = todo.pop(0)
        try:
            tasks = os.listdir("/proc/%d/task" % parent)
        except OSError:
            continue
        for task in tasks:
            try:
                with open("/proc/%d/task/%s/children" % (parent, task)) as f:
                    children = [int(c) for c in f.read().split()]
            except (OSError, ValueError):
                continue
            for child in children:
                started = _started(child)
                if started is not None and (child, started) not in found:
                    found.append((child, started))
                    todo.append(child)
    return found


def _end(processes, grace_s=5.0):
    """Ends each (pid, start time) still alive: SIGTERM, then SIGKILL after grace_s."""
    def alive():
        return [(pid, started) for pid, started in processes if _started(pid) == started]

    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid, _ in alive():
            try:
                os.kill(pid, sig)
            except OSError:
                pass
        deadline = time.monotonic() + grace_s
        while alive() and time.monotonic() < deadline:
            time.sleep(0.05)
    return not alive()


def _request(method, url, body, timeout):
    data = json.dumps(body).encode("utf-8") if body is not None else None
    req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json; charset=utf-8"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            payload = json.loads(resp.read() or b"{}")
    except urllib.error.HTTPError as exc:
        try:
            detail = json.loads(exc.read()).get("value", {})
        except ValueError:
            detail = {}
        raise WebDriverError("%s %s: %s: %s" % (method, url.rsplit("/", 1)[-1], detail.get("error", exc.code), detail.get("message", ""))) from None
    return payload.get("value")
