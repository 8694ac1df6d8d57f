"""Faults of the messaging layer, each thrown at the render service running as a process.

Each fault is a function that drives a started service through the fault and then checks
that it still follows its inputs; it returns its figures: the render states received per
second while the fault lasted (the service publishes in every cycle while the position keeps
changing), the service's peak RSS, and the seconds from the first good input after the fault
until the output showed it (None: never, within the wait).

    python3.12 tests/support/messaging_faults.py [--standin DIR] [--build-dir build] [FAULT ...]

prints the figures of each fault; --standin runs the service on another copy of the host (for
figures of an older one).
"""

import argparse
import importlib
import json
import os
import resource
import shutil
import socket
import subprocess
import struct
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
try:
    importlib.import_module("corvane")  # an explicit PYTHONPATH chooses the host
except ImportError:
    sys.path.insert(0, os.path.join(REPO, "standin"))
if REPO not in sys.path:
    sys.path.insert(0, REPO)  # harness, for the /proc reader

from corvane.common.params import Params  # noqa: E402
from corvane.plexan import messaging  # noqa: E402
from harness.proc_status import status_kib  # noqa: E402

LAUNCHER = os.path.join(REPO, "tools", "tarrowind_service.py")
GPS = "gpsLocation"
RENDER = "cvNavRenderState"
START = (48.1375, 11.5755)
FAULT_WINDOW_S = 3.0
FOLLOW_TIMEOUT_S = 15.0
ROUTE = {"routePolylineSimplified": [[48.137, 11.575], [48.138, 11.575], [48.138, 11.577]],
         "destinationLatitude": 48.138, "destinationLongitude": 11.577}


def build_dir():
    return os.environ.get("TARROWIND_BUILD_DIR") or os.path.join(REPO, "build")


def raw_send(pm, service, frame):
    """Puts `frame` on the wire as it is, past the publisher's own checks: a hostile peer."""
    endpoints = getattr(pm, "_endpoints", None)
    sock = endpoints[service].sock if endpoints is not None else pm._sockets[service]  # or an older host
    return sock.send(frame)


def frame_of(service, data, text_bytes=None):
    """A frame of `service` with `data` as its record; text_bytes, when given, as raw UTF-8."""
    doc = {"v": messaging.FORMAT_VERSION, "service": service, "logMonoTime": 1, "valid": True, "data": data}
    return json.dumps(doc, ensure_ascii=text_bytes is None).encode("utf-8")


class Service:
    """The launcher as a child process, in a settings store and endpoint directory of its own."""

    def __init__(self, root, standin=None, nofile_soft=None, name="service", nofile_hard=None):
        self.root = root
        self.msg_dir = os.path.join(root, "m")
        self.params = Params(os.path.join(root, "params"))
        self.standin = standin or os.path.join(REPO, "standin")
        self.nofile_soft = nofile_soft
        self.nofile_hard = nofile_hard
        self.name = name
        self.err_path = os.path.join(root, name + ".err")
        self.stats_path = os.path.join(root, name + ".stats.json")
        self.proc = None

    def env(self):
        env = dict(os.environ)
        env.update({
            "CORVANE_PARAMS_DIR": self.params.path,
            "CORVANE_MSG_DIR": self.msg_dir,
            "PYTHONPATH": os.pathsep.join([os.path.join(build_dir(), "python"), self.standin]),
            "WAYFOLD_NAV_RENDER_DORMANT_S": "0.6",
        })
        return env

    def start(self):
        limit, hard = self.nofile_soft, self.nofile_hard

        def preexec():
            if limit is not None or hard is not None:
                old_hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit or hard, hard or old_hard))

        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([sys.executable, LAUNCHER, "--stats-file", self.stats_path],
                                         env=self.env(), stdout=subprocess.DEVNULL, stderr=err, preexec_fn=preexec)
        return self

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def peak_rss_kib(self):
        return status_kib(self.proc.pid, "VmHWM")

    def stop(self):
        """Stops the process; returns its exit status and its figures (None when it wrote none)."""
        if self.proc is None:
            return None, None
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        try:
            with open(self.stats_path) as f:
                figures = json.load(f)
        except (OSError, ValueError):
            figures = None
        return self.proc.returncode, figures

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")


class Feed:
    """The service's peers: a publisher of its inputs and a subscriber of its output."""

    def __init__(self, msg_dir):
        self.msg_dir = msg_dir
        self.pm = messaging.PubMaster([GPS, "cvNavState"], msg_dir)
        self.sm = messaging.SubMaster([RENDER], msg_dir)
        self.lat = START[0]
        self.maneuver_type = "turn"

    def close(self):
        self.pm.close()
        self.sm.close()

    def publish(self, paused=()):
        if GPS not in paused:
            fix = messaging.new_message(GPS)
            g = fix.gpsLocation
            g.hasFix, g.flags, g.horizontalAccuracy = True, 1, 3.0
            g.latitude, g.longitude, g.bearingDeg, g.speed = self.lat, START[1], 45.0, 8.0
            self.pm.send(GPS, fix)
        if "cvNavState" not in paused:
            self.pm.send("cvNavState", messaging.new_message(
                "cvNavState", nextManeuverValid=True, nextManeuverDistance=80.0,
                nextManeuverType=self.maneuver_type, nextManeuverDirection=2))

    def step(self, paused=()):
        """Moves the position a little and publishes the inputs not in `paused`."""
        self.lat += 1e-5
        self.publish(paused)

    def wait_for(self, predicate, timeout=FOLLOW_TIMEOUT_S, service=None, sm=None):
        """Publishes the inputs until a render state satisfies `predicate`; the seconds it took."""
        sm = sm or self.sm
        started = time.monotonic()
        while time.monotonic() - started < timeout:
            if service is not None and not service.alive():
                return None
            self.publish()
            sm.update(50)
            if sm.updated[RENDER] and predicate(sm[RENDER]):
                return time.monotonic() - started
        return None

    def follow(self, service):
        """Moves the position once; the seconds until the output shows it."""
        self.lat += 1e-3
        lat = self.lat
        return self.wait_for(lambda r: r.active and abs(r.currentLatitude - lat) < 1e-9, service=service)

    def rate_while(self, service, inject, window=FAULT_WINDOW_S):
        """Render states per second while the position moves and `inject` runs.

        inject(t) is called in every round with the seconds since the start and returns the
        services whose good inputs it holds back in that round.
        """
        received = 0
        started = time.monotonic()
        while time.monotonic() - started < window:
            self.step(inject(time.monotonic() - started) or ())
            self.sm.update(100)
            received += self.sm.updated[RENDER]
        return received / (time.monotonic() - started)


def injector(feed, service, frame, period=None, quiet_s=0.4):
    """Sends `frame` at once (and again every `period` seconds), each time holding the good
    inputs of `service` back for `quiet_s`, so that the frame is the newest one the service
    reads (subscribers keep only the newest)."""
    state = {"next": 0.0, "quiet_until": -1.0}

    def inject(t):
        if state["next"] is not None and t >= state["next"]:
            raw_send(feed.pm, service, frame)
            state["quiet_until"] = t + quiet_s
            state["next"] = None if period is None else t + period
        return (service,) if t < state["quiet_until"] else ()

    return inject


def open_files(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return None


def started_service(root, **kw):
    service = Service(root, **kw)
    service.params.put_bool("NavigationEnabled", True)
    service.params.put_bool("OnScreenNavigation", True)
    service.params.put("NavigationRoute", json.dumps(ROUTE))
    os.makedirs(service.msg_dir, mode=0o700, exist_ok=True)
    return service


def run_fault(fault, root, standin=None):
    """Runs one fault in `root`; returns its figures."""
    service = started_service(root, standin=standin, nofile_soft=getattr(fault, "nofile_soft", None),
                              nofile_hard=getattr(fault, "nofile_hard", None))
    feed = Feed(service.msg_dir)
    try:
        service.start()
        if feed.wait_for(lambda r: r.active, service=service) is None:
            raise RuntimeError("the service never published:\n" + service.stderr())
        figures = {"fault": fault.__name__}
        figures.update(fault(service, feed))
        figures["follow_s"] = feed.follow(service) if service.alive() else None
        figures["peak_rss_kib"] = service.peak_rss_kib()
        figures["alive"] = service.alive()
        status, stats = service.stop()
        figures["status"] = status
        if stats:
            figures["cycles_per_s"] = round(stats["cycles"] / stats["wall_s"], 2)
            figures["refused"] = stats.get("refused")
        return figures
    finally:
        service.stop()
        feed.close()


# ---------------------------------------------------------------------------------------------
# The faults


class FrameFault:
    """A hostile frame of `service` sent at once (and again every `period` seconds), the good
    inputs held back each time, for `window` seconds; `frame` makes it (they are large, so only
    when the fault runs)."""

    def __init__(self, name, doc, service, frame, period=None, window=FAULT_WINDOW_S):
        self.__name__, self.__doc__ = name, doc
        self.service, self.frame, self.period, self.window = service, frame, period, window

    def __call__(self, service, feed):
        inject = injector(feed, self.service, self.frame(), period=self.period)
        return {"rate_during": feed.rate_while(service, inject, window=self.window)}


oversize_gps_frame, long_maneuver_type, empty_list_flood, no_fault = (FrameFault(*row) for row in (
    ("oversize_gps_frame", "One GPS frame larger than any subscriber accepts (64 MiB + 1 KiB).",
     GPS, lambda: frame_of(GPS, {"source": "x" * (64 * 1024 * 1024 + 1024)})),
    # Sent as raw UTF-8, the frame is 50 MB; the render state escaping it is three times that.
    ("long_maneuver_type",
     "A maneuver type that the service would copy into a render state over the size limit.",
     "cvNavState", lambda: frame_of("cvNavState", {
         "nextManeuverValid": True, "nextManeuverDistance": 80.0,
         "nextManeuverType": "\u00e9" * 25_000_000}, text_bytes=True)),
    ("empty_list_flood", "A 60 MB GPS frame of [] items once a second.",
     GPS, lambda: frame_of(GPS, {"source": "gps"}).replace(
         b'"data":', b'"junk":[' + b"[]," * 20_000_000 + b'[]],"data":'),
     1.0, 2 * FAULT_WINDOW_S),
    ("no_fault", "For comparison: a good GPS frame once a second, the inputs held back as for a fault.",
     GPS, lambda: messaging.encode(messaging.new_message(GPS, latitude=START[0], longitude=START[1])),
     1.0, 2 * FAULT_WINDOW_S),
))


def raw_connection(path):
    """A connection that never greets."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
    except OSError:
        s.close()
        raise
    return s


def _held_connections(service, feed, connect, linger_s, refused_as=None):
    """1,100 connections made by `connect` to the render state's endpoint, held while the
    position moves and then for `linger_s` more, by which time the service has closed them."""
    path = os.path.join(service.msg_dir, RENDER)
    peers = []
    refused = [0]

    def inject(t):
        while not peers:
            for _ in range(1100):
                try:
                    peers.append(connect(path))
                except OSError:
                    refused[0] += 1
            peers.append(None)

    try:
        rate = feed.rate_while(service, inject)
        figures = {"rate_during": rate, "connections": len(peers) - 1}
        if refused_as is not None:
            figures[refused_as] = refused[0]
        deadline = time.monotonic() + linger_s
        while time.monotonic() < deadline:
            feed.step()
            feed.sm.update(100)
        figures["open_files_after"] = open_files(service.proc.pid)
        return figures
    finally:
        for peer in peers:
            if peer is not None:
                peer.close()


def idle_connections(service, feed):
    """1,100 connections that never greet, to a service started with 1,024 files allowed."""
    # Closed by the service after its handshake interval.
    return _held_connections(service, feed, raw_connection, linger_s=4.0)


idle_connections.nofile_soft = 1024


def silent_subscribers(service, feed):
    """1,100 connections greeted as subscribers that never subscribe, to a service allowed
    1,024 files at most (soft and hard limit)."""
    # What never subscribed is dropped within a few seconds.
    return _held_connections(service, feed, RawSubscriber, linger_s=8.0, refused_as="not_greeted")


silent_subscribers.nofile_hard = 1024


def second_service_after_socket_deleted(service, feed, deleted=RENDER):
    """The render socket file deleted, then a second service started on the same endpoints."""
    os.unlink(os.path.join(service.msg_dir, deleted))
    second = Service(service.root, name="second")
    second.params = service.params
    second.start()
    try:
        deadline = time.monotonic() + 4.0
        while time.monotonic() < deadline and second.alive():
            time.sleep(0.1)
        second_alive = second.alive()
        # A subscriber arriving now must reach the first service.
        late = messaging.SubMaster([RENDER], service.msg_dir)
        try:
            marker = feed.lat + 0.5
            feed.lat = marker
            reached = feed.wait_for(lambda r: abs(r.currentLatitude - marker) < 1e-9, service=service, sm=late)
        finally:
            late.close()
        return {"second_kept_running": second_alive, "late_subscriber_s": reached}
    finally:
        second.stop()


class RawSubscriber:
    """A peer that speaks the wire protocol as a subscriber by hand, and subscribes as it likes."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            self.sock.settimeout(5.0)
            self.sock.connect(path)
            # Greeting: signature, version 3.0, the NULL mechanism, as a client.
            self.sock.sendall(b"\xff" + b"\0" * 8 + b"\x7f\x03\x00" + b"NULL".ljust(20, b"\0") + b"\0" * 32)
            got = b""
            while len(got) < 64:
                chunk = self.sock.recv(64 - len(got))
                if not chunk:
                    raise ConnectionResetError("closed during the greeting")
                got += chunk
            self.send(b"\x05READY\x0bSocket-Type" + struct.pack(">I", 3) + b"SUB", command=True)
        except BaseException:
            self.sock.close()
            raise

    def send(self, body, command=False):
        flags = 4 if command else 0
        head = bytes([flags, len(body)]) if len(body) < 256 else bytes([flags | 2]) + struct.pack(">Q", len(body))
        self.sock.sendall(head + body)

    def subscribe(self, topic):
        self.send(b"\x01" + topic)

    def close(self):
        self.sock.close()


def subscription_flood(path, topics, stop):
    """Subscribes to each of `topics` on the endpoint at `path`, connecting again whenever the
    publisher cuts it off; returns how many subscriptions went out and how many connections."""
    sent = connections = 0
    peer = None
    for topic in topics:
        while not stop.is_set():
            try:
                if peer is None:
                    peer = RawSubscriber(path)
                    connections += 1
                peer.subscribe(topic)
                sent += 1
                break
            except OSError:
                if peer is not None:
                    peer.close()
                peer = None
        if stop.is_set():
            break
    if peer is not None:
        peer.close()
    return sent, connections


def _flood_figures(service, feed, topics):
    stop = threading.Event()
    result = []
    flood = threading.Thread(target=lambda: result.append(subscription_flood(
        os.path.join(service.msg_dir, RENDER), topics, stop)), daemon=True)
    flood.start()
    try:
        rate = feed.rate_while(service, lambda t: (), window=2 * FAULT_WINDOW_S)
    finally:
        stop.set()
        flood.join()
    sent, connections = result[0]
    return {"rate_during": rate, "subscriptions_sent": sent, "connections": connections,
            "rss_after_kib": status_kib(service.proc.pid, "VmRSS")}


def large_subscriptions(service, feed):
    """60 subscriptions of 1 MiB each to the render state's endpoint."""
    return _flood_figures(service, feed, (os.urandom(8).hex().encode() * (1 << 16) for _ in range(60)))


def many_subscriptions(service, feed):
    """500,000 distinct 64-byte subscriptions to the render state's endpoint."""
    return _flood_figures(service, feed, (b"%064d" % i for i in range(500_000)))


_FLOODER = """
import sys, time
from corvane.plexan import messaging
pm = messaging.PubMaster(["gpsLocationExternal"], sys.argv[1])  # a free endpoint, for the socket
ep = messaging._Endpoint("gpsLocation", messaging.endpoint("gpsLocation", sys.argv[1]))
frame = messaging.encode(messaging.new_message("gpsLocation", hasFix=True, flags=1, latitude=1.0, longitude=1.0))
send, end = ep.sock.send, time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    for _ in range(1000):
        send(frame)
"""


def gps_flood(service, feed):
    """GPS frames sent as fast as a publisher can, in place of the feed's own, for a while."""
    feed.pm.close()  # the flooder takes the GPS endpoint
    window = 2 * FAULT_WINDOW_S
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [service.standin, os.environ.get("PYTHONPATH")])))
    flooder = subprocess.Popen([sys.executable, "-c", _FLOODER, service.msg_dir, str(window)], env=env)
    try:
        started = time.monotonic()
        flooder.wait(timeout=window + 30)
        figures = {"flood_s": round(time.monotonic() - started, 2)}
    finally:
        if flooder.poll() is None:
            flooder.kill()
            flooder.wait()
    feed.pm = messaging.PubMaster([GPS, "cvNavState"], feed.msg_dir)
    return figures


def second_service_after_lock_deleted(service, feed):
    """The render endpoint's lock file deleted, then a second service started."""
    return second_service_after_socket_deleted(service, feed, deleted=RENDER + ".lock")


FAULTS = [oversize_gps_frame, long_maneuver_type, empty_list_flood, idle_connections, silent_subscribers,
          second_service_after_socket_deleted, second_service_after_lock_deleted, large_subscriptions,
          many_subscriptions, gps_flood]


_RACER = """
import sys
from corvane.plexan import messaging
sys.stdin.read(1)
try:
    pm = messaging.PubMaster(["cvNavState"], sys.argv[1])
except RuntimeError:
    print(0, flush=True)
else:
    print(1, flush=True)
    sys.stdin.read(1)
"""


def race_publishers(msg_dir, tries, standin=None):
    """Starts two publishers of one endpoint at the same moment, `tries` times; how often both
    got it."""
    env = dict(os.environ, PYTHONPATH=standin or os.path.join(REPO, "standin"))
    both = 0
    for _ in range(tries):
        racers = [subprocess.Popen([sys.executable, "-c", _RACER, msg_dir], env=env, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE) for _ in range(2)]
        time.sleep(0.3)  # both waiting on their input
        for racer in racers:
            racer.stdin.write(b"g")
            racer.stdin.flush()
        got = [racer.stdout.readline().strip() for racer in racers]
        for racer in racers:
            racer.communicate(b"q")
        both += got == [b"1", b"1"]
    return both


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--standin", help="the host the service runs on (default: this checkout's)")
    parser.add_argument("--race-tries", type=int, default=30)
    parser.add_argument("faults", nargs="*", help="names of the faults to run (default: all)")
    args = parser.parse_args(argv)
    chosen = [f for f in [no_fault] + FAULTS if not args.faults or f.__name__ in args.faults]
    for fault in chosen:
        root = tempfile.mkdtemp(prefix="tw-f-", dir="/tmp")
        try:
            print(json.dumps(run_fault(fault, root, args.standin), sort_keys=True), flush=True)
        finally:
            shutil.rmtree(root, ignore_errors=True)
    if not args.faults or "race" in args.faults:
        root = tempfile.mkdtemp(prefix="tw-r-", dir="/tmp")
        try:
            both = race_publishers(root, args.race_tries, args.standin)
            print(json.dumps({"fault": "race", "tries": args.race_tries, "both_published": both}), flush=True)
        finally:
            shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
