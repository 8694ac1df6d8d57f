#!/usr/bin/env python3.12
"""Live map view: a page that draws each cvNavRenderState as it arrives.

The server subscribes to the render states and hands them to the page through Server-Sent
Events at /events, with what the render state does not carry: the speed and whether there is a
GPS fix, from the GPS service, and the street, remaining distance and time, from cvNavState.

    tools/corvane map [--port PORT] [--bind ADDRESS]

Only fixed routes are served, from files read at start; requests are small and bounded in
size and time, connections are capped, and each client is written to by its own thread, so a
slow or stuck client never holds up the subscriber loop or the other clients. When every slot is
held, a newcomer takes the one of a client that has sent nothing or read nothing the longest:
such clients cannot lock the page out. A stream that cannot take its state within a second, or
leaves a MiB unread, is dropped.
"""

import argparse
import errno
import fcntl
import importlib
import ipaddress
import json
import math
import os
import signal
import socket
import socketserver
import struct
import sys
import termios
import threading
import time

TOOLS = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(TOOLS)
if __name__ == "__main__":
    try:
        importlib.import_module("corvane")  # an explicit PYTHONPATH chooses the host
    except ImportError:
        sys.path.insert(0, os.path.join(REPO, "standin"))
sys.path.insert(0, TOOLS)

import mapdesign  # noqa: E402
from corvane.common.gps import get_gps_location_service  # noqa: E402
from corvane.common.params import Params  # noqa: E402
from corvane.plexan import messaging  # noqa: E402

SERVICE = "cvNavRenderState"
PAGE_DIR = os.path.join(TOOLS, "mapview")
DEFAULT_PORT = 8765

MAX_HEAD_BYTES = 8192
MAX_HEADERS = 64
HEAD_TIMEOUT_S = 5.0  # for the whole request head: a client that dribbles bytes is cut off
WRITE_TIMEOUT_S = 5.0  # a client that takes no data for this long is dropped
STREAM_BUDGET_S = 1.0  # a stream that cannot take a state within this is dropped
# A stream whose client has left this much unread is not reading: it is dropped before its next
# state, and its slot is the first a newcomer takes when all are held.
STREAM_UNREAD_BYTES = 1 << 20
MAX_CONNECTIONS = 64
MAX_STREAMS = 32
HEARTBEAT_S = 2.0
SPEED_FRESH_S = 1.5  # a fix older than this no longer gives the speed, nor counts as a fix
NAV_SERVICE = "cvNavState"
NAV_FRESH_S = 2.0  # a navigation state older than this no longer gives the street and the trip

_STATIC = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/map.js": ("map.js", "text/javascript; charset=utf-8"),
    "/map.css": ("map.css", "text/css; charset=utf-8"),
}
_SECURITY_HEADERS = (
    ("Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
     "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"),
    ("X-Content-Type-Options", "nosniff"),
    ("Referrer-Policy", "no-referrer"),
    ("Cache-Control", "no-store"),
)
_REASONS = {200: "OK", 400: "Bad Request", 403: "Forbidden", 404: "Not Found", 405: "Method Not Allowed",
            408: "Request Timeout", 413: "Content Too Large", 431: "Request Header Fields Too Large",
            503: "Service Unavailable", 505: "HTTP Version Not Supported"}


class Hub:
    """The newest state event, handed to the stream threads; publishing never waits on them."""

    def __init__(self):
        self._cond = threading.Condition()
        self.seq = 0
        self.event = b""
        self.at = 0.0
        self.closed = False

    def publish(self, payload):
        with self._cond:
            self.seq += 1
            self.event = b"id: %d\ndata: %s\n\n" % (self.seq, payload)
            self.at = time.monotonic()
            self._cond.notify_all()
        return self.seq

    def newest(self):
        """(seq, event, at) of the newest state, seq 0 before the first."""
        with self._cond:
            return self.seq, self.event, self.at

    def wait(self, seen, timeout):
        """(seq, event, at) once seq differs from `seen`, or after timeout; None when closed."""
        with self._cond:
            self._cond.wait_for(lambda: self.seq != seen or self.closed, timeout)
            if self.closed:
                return None
            return self.seq, self.event, self.at

    def close(self):
        with self._cond:
            self.closed = True
            self._cond.notify_all()


def _finite(value):
    """JSON has no NaN or infinity: such numbers go as null, which the page treats as unknown."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: _finite(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_finite(v) for v in value]
    return value


def state_event(record, log_mono_ns, speed, gps_fix=None, nav=None):
    """The JSON object sent for one state: the message's fields, with the publish time (ms
    since the epoch, from the message's monotonic stamp), the speed when it is known, whether
    the GPS service has a fix (null: no GPS message seen yet) and, from a fresh navigation state,
    the street of the next maneuver and the distance and time remaining (else null)."""
    doc = _finite(record.to_dict())
    doc["publishedMs"] = round(time.time() * 1000.0 - (time.monotonic_ns() - log_mono_ns) / 1e6, 3)
    doc["speed"] = _finite(speed)
    doc["gpsFix"] = gps_fix
    doc["street"] = nav.nextManeuverStreet if nav is not None and nav.nextManeuverStreet else None
    for name in ("distanceRemaining", "timeRemaining"):
        value = getattr(nav, name) if nav is not None else None
        doc[name] = _finite(value) if isinstance(value, float) and value >= 0.0 else None
    # ASCII-only compact JSON has no line breaks, so it fits one SSE data line.
    return json.dumps(doc, separators=(",", ":"), allow_nan=False).encode("ascii")


class Slots:
    """A bounded set of connections, each with the time since which it holds its slot for
    nothing (None while it is of use): when the set is full, a newcomer takes the slot of the one
    idle the longest, which is shut down, so that clients that send nothing or read nothing
    cannot lock the others out."""

    def __init__(self, limit, unread_limit=None):
        self.limit = limit
        self.unread_limit = unread_limit  # a connection with more unread counts as idle too
        self._lock = threading.Lock()
        self._held = {}  # socket -> monotonic time since it is idle, or None

    def take(self, sock, idle=True):
        with self._lock:
            if len(self._held) >= self.limit:
                idle_since = [(since, i, s) for i, (s, since) in enumerate(self._held.items()) if since is not None]
                if not idle_since and self.unread_limit is not None:
                    idle_since = [(-left, i, s) for i, s in enumerate(self._held) if (left := unread(s)) > self.unread_limit]
                if not idle_since:
                    return False
                victim = min(idle_since)[2]
                del self._held[victim]
                try:
                    victim.shutdown(socket.SHUT_RDWR)  # its thread sees the end at once
                except OSError:
                    pass
            self._held[sock] = time.monotonic() if idle else None
            return True

    def idle(self, sock, idle):
        """Marks `sock` as holding its slot for nothing (waiting on its client) or not."""
        with self._lock:
            if sock in self._held:
                self._held[sock] = (self._held[sock] or time.monotonic()) if idle else None

    def release(self, sock):
        with self._lock:
            self._held.pop(sock, None)

    def __len__(self):
        with self._lock:
            return len(self._held)


def unread(sock):
    """Bytes sent to the client that it has not taken yet (0 when that cannot be told)."""
    try:
        return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]
    except (OSError, ValueError):
        return 0


class _Reject(Exception):
    def __init__(self, status, extra=()):
        super().__init__(status)
        self.status = status
        self.extra = extra


class MapServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, bind, port, hub, design_json, fresh_s, page_dir=PAGE_DIR):
        try:
            family = socket.AF_INET6 if ipaddress.ip_address(bind).version == 6 else socket.AF_INET
        except ValueError:
            family = socket.AF_INET
        self.address_family = family
        self.hub = hub
        self.fresh_s = fresh_s
        self.files = {}
        for route, (name, ctype) in _STATIC.items():
            with open(os.path.join(page_dir, name), "rb") as f:
                self.files[route] = (f.read(), ctype)
        self.files["/design.json"] = (design_json.encode("utf-8"), "application/json")
        self.connections = Slots(MAX_CONNECTIONS)  # idle until a client's request is read
        self.streams = Slots(MAX_STREAMS, STREAM_UNREAD_BYTES)  # idle while a state waits for its client
        host = socket.gethostname().lower()
        self.allowed_hosts = {"localhost", bind.lower(), host, host + ".local"}
        try:
            self.allowed_hosts.add(socket.getfqdn().lower())
        except OSError:
            pass
        super().__init__((bind, port), _Handler)

    @property
    def url(self):
        host, port = self.server_address[:2]
        if ipaddress.ip_address(host).is_unspecified:
            host = socket.gethostname()  # all addresses: the machine's name is the one to open
        elif self.address_family == socket.AF_INET6:
            host = "[%s]" % host
        return "http://%s:%d/" % (host, port)

    def process_request(self, request, client_address):
        if not self.connections.take(request):
            # Answered from the accepting thread without waiting on the client.
            try:
                request.setblocking(False)
                request.send(_response_head(503, b"busy\n", "text/plain") + b"busy\n")
            except OSError:
                pass
            self.shutdown_request(request)
            return
        try:
            super().process_request(request, client_address)
        except BaseException:
            self.connections.release(request)
            raise

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self.connections.release(request)

    def host_allowed(self, host):
        # Names other than ours are refused, so that a page on another site cannot reach this
        # server through a name it controls that resolves to loopback.
        if host.startswith("["):
            name = host[1:host.find("]")] if "]" in host else host
        else:
            name = host.rsplit(":", 1)[0] if host.count(":") == 1 else host
        name = name.lower()
        try:
            ipaddress.ip_address(name)
            return True
        except ValueError:
            return name in self.allowed_hosts


def _response_head(status, body, ctype, extra=()):
    lines = ["HTTP/1.1 %d %s" % (status, _REASONS.get(status, "")), "Content-Type: " + ctype,
             "Content-Length: %d" % len(body), "Connection: close"]
    lines += ["%s: %s" % kv for kv in _SECURITY_HEADERS]
    lines += ["%s: %s" % kv for kv in extra]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("ascii")


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        try:
            method, path = self._read_head(sock)
            self.server.connections.idle(sock, False)
        except _Reject as exc:
            self._send_plain(sock, exc.status, exc.extra)
            return
        except OSError:
            return
        if path == "/events":
            self._stream(sock, method)
            return
        entry = self.server.files.get(path)
        if entry is None:
            self._send_plain(sock, 404)
            return
        body, ctype = entry
        self._send(sock, _response_head(200, body, ctype) + (body if method == "GET" else b""))

    def _read_head(self, sock):
        deadline = time.monotonic() + HEAD_TIMEOUT_S
        buf = b""
        while b"\r\n\r\n" not in buf and b"\n\n" not in buf:
            if len(buf) > MAX_HEAD_BYTES:
                raise _Reject(431)
            left = deadline - time.monotonic()
            if left <= 0:
                raise _Reject(408)
            sock.settimeout(left)
            try:
                chunk = sock.recv(4096)
            except socket.timeout:
                raise _Reject(408) from None
            if not chunk:
                raise OSError("closed before the request ended")
            buf += chunk
        head = buf.replace(b"\r\n", b"\n").split(b"\n\n", 1)[0]
        if len(head) > MAX_HEAD_BYTES:
            raise _Reject(431)
        try:
            lines = head.decode("ascii").split("\n")
        except UnicodeDecodeError:
            raise _Reject(400) from None
        parts = lines[0].split(" ")
        if len(parts) != 3 or not parts[2].startswith("HTTP/1."):
            raise _Reject(505 if len(parts) == 3 and parts[2].startswith("HTTP/") else 400)
        method, target = parts[0], parts[1]
        if len(lines) - 1 > MAX_HEADERS:
            raise _Reject(431)
        headers = {}
        for line in lines[1:]:
            name, sep, value = line.partition(":")
            if not sep or not name or name != name.strip():
                raise _Reject(400)
            headers[name.lower()] = value.strip()
        if method not in ("GET", "HEAD"):
            raise _Reject(405, (("Allow", "GET, HEAD"),))
        if headers.get("transfer-encoding") or headers.get("content-length", "0") not in ("", "0"):
            raise _Reject(413)
        host = headers.get("host")
        if target[:7].lower() == "http://":
            # The absolute form, as a proxy is sent; its authority stands in for Host.
            host, slash, rest = target[7:].partition("/")
            target = slash + rest or "/"
        if not host or not self.server.host_allowed(host):
            raise _Reject(403)
        if not target.startswith("/"):
            raise _Reject(400)
        # Routes are matched whole: nothing of the path ever reaches the file system.
        return method, target.split("?", 1)[0]

    def _stream(self, sock, method):
        streams = self.server.streams
        if not streams.take(sock, idle=False):
            self._send_plain(sock, 503)
            return
        try:
            head = ["HTTP/1.1 200 OK", "Content-Type: text/event-stream", "Connection: close"]
            head += ["%s: %s" % kv for kv in _SECURITY_HEADERS]
            if not self._send(sock, ("\r\n".join(head) + "\r\n\r\n").encode("ascii")) or method == "HEAD":
                return
            hub = self.server.hub
            seen = 0
            first = b"retry: 1000\n\n"
            # A reconnecting page gets the newest state at once, unless it is already stale.
            seen, event, at = hub.newest()
            if seen and time.monotonic() - at < self.server.fresh_s:
                first += event
            if not self._send(sock, first):
                return
            while True:
                got = hub.wait(seen, HEARTBEAT_S)
                if got is None:
                    return
                seq, event, _ = got
                # A slow client skips to the newest state rather than queueing old ones.
                data = event if seq != seen else b": keep-alive\n\n"
                seen = seq
                if unread(sock) > STREAM_UNREAD_BYTES or not self._send(sock, data, STREAM_BUDGET_S, streams):
                    return
        finally:
            streams.release(sock)

    def _send(self, sock, data, budget=WRITE_TIMEOUT_S, slots=None):
        """Sends all of `data` within `budget` seconds; whether it did. While it waits on the
        client, the connection counts as idle in `slots`."""
        deadline = time.monotonic() + budget
        view = memoryview(data)
        waiting = False  # the first try does not wait, so that a full buffer shows at once
        try:
            while view:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                sock.settimeout(left if waiting else 0.0)
                try:
                    view = view[sock.send(view):]
                except BlockingIOError:
                    pass
                except socket.timeout:
                    return False
                if view and not waiting:
                    waiting = True
                    if slots is not None:
                        slots.idle(sock, True)
            return True
        except OSError:
            return False
        finally:
            if slots is not None:
                slots.idle(sock, False)

    def _send_plain(self, sock, status, extra=()):
        body = ("%d %s\n" % (status, _REASONS.get(status, ""))).encode("ascii")
        self._send(sock, _response_head(status, body, "text/plain; charset=utf-8", extra) + body)


class Stop(Exception):
    pass


def _stop(signum, frame):
    # Once: a second signal must not break into the shut-down.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise Stop()


def run(bind, port, no_data_after=mapdesign.NO_DATA_AFTER_S, msg_dir=None, on_ready=None):
    hub = Hub()
    server = MapServer(bind, port, hub, mapdesign.design_json(noDataAfterS=no_data_after), no_data_after)
    gps_service = get_gps_location_service(Params())
    sm = messaging.SubMaster([SERVICE, gps_service, NAV_SERVICE], msg_dir)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, name="http", daemon=True)
    thread.start()
    if on_ready:
        on_ready(server)
    speed, speed_at = None, 0.0
    fix_seen, fix_at = None, 0.0  # None until a GPS message came
    nav_at = None
    published = skipped = 0
    skipped_said = 0.0
    try:
        while True:
            sm.update(100)
            now = time.monotonic()
            if sm.updated[gps_service]:
                fix = sm[gps_service]
                fix_seen = fix_seen or False
                if fix.hasFix:
                    fix_seen, fix_at = True, now
                if fix.hasFix and math.isfinite(fix.speed):
                    speed, speed_at = fix.speed, now
                else:
                    speed = None
            if sm.updated[NAV_SERVICE]:
                nav_at = now
            if sm.updated[SERVICE]:
                known = speed if speed is not None and now - speed_at <= SPEED_FRESH_S else None
                gps_fix = None if fix_seen is None else fix_seen and now - fix_at <= SPEED_FRESH_S
                nav = sm[NAV_SERVICE] if nav_at is not None and now - nav_at <= NAV_FRESH_S else None
                try:
                    event = state_event(sm[SERVICE], sm.logMonoTime[SERVICE], known, gps_fix, nav)
                except (ArithmeticError, ValueError, TypeError) as exc:
                    # One state the page cannot be given is skipped; the next may be fine.
                    skipped += 1
                    if skipped == 1 or time.monotonic() - skipped_said >= 10.0:
                        skipped_said = time.monotonic()
                        print("map: render state skipped (%d so far): %s: %s" % (skipped, type(exc).__name__, exc),
                              file=sys.stderr, flush=True)
                    continue
                hub.publish(event)
                published += 1
    except (Stop, KeyboardInterrupt):
        pass
    finally:
        hub.close()
        server.shutdown()
        server.server_close()
        sm.close()
    return published


def main(argv=None):
    parser = argparse.ArgumentParser(prog="corvane map", description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=DEFAULT_PORT, help="TCP port (default %d; 0 picks a free one)" % DEFAULT_PORT)
    parser.add_argument("--bind", default="127.0.0.1", help="address to listen on (default 127.0.0.1, this machine only)")
    parser.add_argument("--no-data-after", type=float, default=mapdesign.NO_DATA_AFTER_S, metavar="S",
                        help='seconds without a state before the page shows "no data" (default %g)' % mapdesign.NO_DATA_AFTER_S)
    args = parser.parse_args(argv)
    if not 0 <= args.port <= 65535:
        parser.error("--port must be 0..65535")
    if not 0.5 <= args.no_data_after <= 3600:
        parser.error("--no-data-after must be 0.5..3600 seconds")
    signal.signal(signal.SIGINT, _stop)
    signal.signal(signal.SIGTERM, _stop)

    def ready(server):
        host = server.server_address[0]
        try:
            loopback = ipaddress.ip_address(host).is_loopback
        except ValueError:
            loopback = False
        if not loopback:
            print("map: listening on %s, reachable from other machines: anyone there can follow the position" % host,
                  file=sys.stderr, flush=True)
        print("map: live map view at %s" % server.url, flush=True)

    try:
        published = run(args.bind, args.port, args.no_data_after, on_ready=ready)
    except OSError as exc:
        hint = "; --port 0 picks a free one" if exc.errno == errno.EADDRINUSE else ""
        print("map: cannot serve on %s port %d: %s%s" % (args.bind, args.port, exc.strerror or exc, hint), file=sys.stderr)
        return 1
    print("map: stopped after %d render states" % published, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
