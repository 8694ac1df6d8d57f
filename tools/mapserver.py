#!/usr/bin/env python3.12
"""Live map view: a page that draws each cvNavRenderState as it arrives.

The server subscribes to the render states and hands them to the page through Server-Sent
Events at /events, with what the render state does not carry: the speed and whether there is a
GPS fix, from the GPS service, and the street, remaining distance and time, from cvNavState.

    tools/corvane map [--port PORT] [--bind ADDRESS] [--tiles URL-TEMPLATE|FOLDER]

Only the user who started it can read it: a random token, printed in the page's address at
start, is asked of every request (CORVANE_MAP_TOKEN fixes it, so that a restarted server keeps
its address). Only fixed routes are served, from files read at start, and tiles by their
numbers; requests are small and bounded in size and time, connections are capped, and each
client is written to by its own thread, so a slow or stuck client never holds up the
subscriber loop or the other clients. When every slot is held, a newcomer takes one from the
client holding the most (a local client is its user, told by the kernel; a remote one its
address), preferring one that has sent or read nothing the longest: no client can lock the
others out. A stream that cannot take its state within a second, or leaves a MiB unread, is
dropped.
"""

import argparse
import collections
import errno
import fcntl
import hmac
import importlib
import ipaddress
import json
import math
import os
import re
import secrets
import signal
import socket
import socketserver
import stat
import struct
import sys
import termios
import threading
import time
import urllib.parse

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
from tool_common import SERVICE  # noqa: E402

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
STATUS_SERVICE = "tarrowindStatus"
STATUS_FRESH_S = 3.0  # the service says its status every second

TOKEN_ENV = "CORVANE_MAP_TOKEN"
_TOKEN_FORM = re.compile(r"[A-Za-z0-9_-]{16,128}\Z")

# Tiles: XYZ numbering, 256 px each. A folder holds Z/X/Y.EXT.
TILE_TYPES = {"png": "image/png", "jpg": "image/jpeg", "jpeg": "image/jpeg", "webp": "image/webp"}
TILE_ZOOMS = (0, 22)
URL_TILES_MAX_ZOOM = 19
MAX_TILE_BYTES = 1 << 20
MAX_ATTRIBUTION_CHARS = 200
_TILE_PATH = re.compile(r"/tiles/(\d{1,2})/(\d{1,7})/(\d{1,7})\.([a-z]{3,4})\Z")

_STATIC = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/map.js": ("map.js", "text/javascript; charset=utf-8"),
    "/map.css": ("map.css", "text/css; charset=utf-8"),
}
# The page names its files with this in place of the token.
TOKEN_MARK = b"@TOKEN@"
_CSP = ("default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:%s; "
        "base-uri 'none'; form-action 'none'; frame-ancestors 'none'")


def security_headers(img_origin=""):
    # No referrer: the token in the page's address never goes to a tile server.
    return (
        ("Content-Security-Policy", _CSP % (" " + img_origin if img_origin else "")),
        ("X-Content-Type-Options", "nosniff"),
        ("Referrer-Policy", "no-referrer"),
        ("Cache-Control", "no-store"),
    )


_SECURITY_HEADERS = security_headers()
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


def state_event(record, log_mono_ns, speed, gps_fix=None, nav=None, nav_fresh=None, inactive_reason=None):
    """The JSON object sent for one state: the message's fields, with the publish time (ms
    since the epoch, from the message's monotonic stamp), the speed when it is known, whether
    the GPS service has a fix (null: no GPS message seen yet), whether the navigation state is
    fresh (null: none seen yet) and, from a fresh one, the street of the next maneuver and the
    distance and time remaining (null where it gives none: 0 is the field's unset value), and
    why the service says it is not navigating (null when it says nothing)."""
    doc = _finite(record.to_dict())
    doc["publishedMs"] = round(time.time() * 1000.0 - (time.monotonic_ns() - log_mono_ns) / 1e6, 3)
    doc["speed"] = _finite(speed)
    doc["gpsFix"] = gps_fix
    doc["navFresh"] = nav_fresh
    doc["street"] = nav.nextManeuverStreet if nav is not None and nav.nextManeuverStreet else None
    for name in ("distanceRemaining", "timeRemaining"):
        value = getattr(nav, name) if nav is not None else None
        doc[name] = _finite(value) if isinstance(value, float) and value > 0.0 else None
    doc["inactiveReason"] = inactive_reason or None
    # ASCII-only compact JSON has no line breaks, so it fits one SSE data line.
    return json.dumps(doc, separators=(",", ":"), allow_nan=False).encode("ascii")


class Slots:
    """A bounded set of connections, each kept with its client and the time since which it holds
    its slot for nothing (None while it is of use). When the set is full, a newcomer takes a slot
    from the client holding the most (its own, when that is itself): of that client's, the one
    idle the longest, else the one leaving the most unread, else its oldest. So no client can
    lock the others out, and clients that send or read nothing go first."""

    def __init__(self, limit, unread_limit=None):
        self.limit = limit
        self.unread_limit = unread_limit  # a connection with more unread counts as idle too
        self._lock = threading.Lock()
        self._held = {}  # socket -> [client, monotonic time since it is idle or None, taken at]

    def take(self, sock, client, idle=True):
        with self._lock:
            now = time.monotonic()
            if len(self._held) >= self.limit:
                victim = self._victim(client)
                if victim is None:
                    return False
                del self._held[victim]
                try:
                    victim.shutdown(socket.SHUT_RDWR)  # its thread sees the end at once
                except OSError:
                    pass
            self._held[sock] = [client, now if idle else None, now]
            return True

    def _victim(self, client):
        counts = collections.Counter(entry[0] for entry in self._held.values())
        own = counts.get(client, 0)
        most = max((n for c, n in counts.items() if c != client), default=0)
        if own >= most:
            pool = [s for s, entry in self._held.items() if entry[0] == client]
        else:
            pool = [s for s, entry in self._held.items() if entry[0] != client and counts[entry[0]] == most]
        if not pool:
            return None
        idle = [(self._held[s][1], i, s) for i, s in enumerate(pool) if self._held[s][1] is not None]
        if idle:
            return min(idle)[2]
        if self.unread_limit is not None:
            left = [(-n, i, s) for i, s in enumerate(pool) if (n := unread(s)) > self.unread_limit]
            if left:
                return min(left)[2]
        return min((self._held[s][2], i, s) for i, s in enumerate(pool))[2]

    def idle(self, sock, idle):
        """Marks `sock` as holding its slot for nothing (waiting on its client) or not."""
        with self._lock:
            entry = self._held.get(sock)
            if entry is not None:
                entry[1] = (entry[1] or time.monotonic()) if idle else None

    def client(self, sock):
        with self._lock:
            entry = self._held.get(sock)
            return entry[0] if entry is not None else None

    def release(self, sock):
        with self._lock:
            self._held.pop(sock, None)

    def __len__(self):
        with self._lock:
            return len(self._held)


_SOCK_DIAG_BY_FAMILY = 20
_NETLINK_SOCK_DIAG = 4
_INET_DIAG_NOCOOKIE = 0xFFFFFFFF


def peer_uid(sock):
    """The user owning the other end of a TCP connection on this machine, asked of the kernel
    (sock_diag, as `ss` does); None when it cannot be told."""
    try:
        peer, local = sock.getpeername(), sock.getsockname()
        family = sock.family

        def packed(address):
            raw = socket.inet_pton(family, address.split("%", 1)[0])
            return raw + bytes(16 - len(raw))

        # The peer's socket: its own address is our peer's, the far one ours.
        sockid = struct.pack("!HH", peer[1], local[1]) + packed(peer[0]) + packed(local[0])
        sockid += struct.pack("=III", 0, _INET_DIAG_NOCOOKIE, _INET_DIAG_NOCOOKIE)
        request = struct.pack("=BBBBI", family, socket.IPPROTO_TCP, 0, 0, 0xFFFFFFFF) + sockid
        message = struct.pack("=IHHII", 16 + len(request), _SOCK_DIAG_BY_FAMILY, 1, 1, 0) + request
        with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, _NETLINK_SOCK_DIAG) as nl:
            nl.settimeout(0.5)
            nl.sendto(message, (0, 0))
            reply = nl.recv(4096)
        _, kind = struct.unpack_from("=IH", reply)
        if kind != _SOCK_DIAG_BY_FAMILY or len(reply) < 84:
            return None
        # inet_diag_msg after the 16-byte header: 4 bytes, the 48-byte id, expires, queues, uid.
        return struct.unpack_from("=I", reply, 16 + 4 + 48 + 12)[0]
    except (OSError, ValueError, struct.error):
        return None


def client_of(sock):
    """Who a connection is, for sharing the slots: a local client by its user (it can take any
    127.x source address, but not another uid), a remote one by its address."""
    uid = peer_uid(sock)  # None for a peer on another machine
    if uid is not None:
        return ("uid", uid)
    try:
        return ("ip", sock.getpeername()[0])
    except OSError:
        return ("unknown",)


def unread(sock):
    """Bytes sent to the client that it has not taken yet (0 when that cannot be told)."""
    try:
        return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]
    except (OSError, ValueError):
        return 0


class TileSource:
    """Where the page's tiles come from: a URL template the browser fetches itself, or a folder
    of Z/X/Y.EXT files served here under /tiles/. Refused with a ValueError saying why."""

    def __init__(self, given, attribution=None, max_zoom=None):
        self.folder = self.url = None
        self.origin = ""
        if re.match(r"https?://", given, re.I):
            self._url(given)
            zooms = (TILE_ZOOMS[0], URL_TILES_MAX_ZOOM)
            default_attribution = "tiles: " + urllib.parse.urlsplit(given).hostname
        else:
            zooms = self._folder(given)
            default_attribution = "tiles: " + os.path.basename(self.folder.rstrip("/"))
            attribution = attribution if attribution is not None else self._folder_attribution()
        if max_zoom is not None:
            if not TILE_ZOOMS[0] <= max_zoom <= TILE_ZOOMS[1]:
                raise ValueError("--tiles-max-zoom must be %d..%d" % TILE_ZOOMS)
            zooms = (min(zooms[0], max_zoom), max_zoom)
        self.min_zoom, self.max_zoom = zooms
        text = " ".join((attribution if attribution is not None else default_attribution).split())
        if len(text) > MAX_ATTRIBUTION_CHARS:
            raise ValueError("the attribution is longer than %d characters" % MAX_ATTRIBUTION_CHARS)
        self.attribution = text

    def _url(self, given):
        if any(given.count(mark) != 1 for mark in ("{z}", "{x}", "{y}")):
            raise ValueError("a tile URL holds each of {z}, {x} and {y} once, as in https://tiles.example/{z}/{x}/{y}.png")
        rest = given.replace("{z}", "").replace("{x}", "").replace("{y}", "")
        if re.search(r"[{}\s\"'<>\\`]", rest):
            raise ValueError("a tile URL holds no braces but {z}, {x} and {y}, and no spaces or quotes")
        parts = urllib.parse.urlsplit(rest)
        # The origin goes into the page's policy as it is: a host name or address and a port only.
        if not re.fullmatch(r"([A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\])(:\d{1,5})?", parts.netloc):
            raise ValueError("a tile URL names its host (and port), without a user name: %s" % given)
        self.url = given
        self.origin = "%s://%s" % (parts.scheme.lower(), parts.netloc.lower())

    def _folder(self, given):
        folder = os.path.abspath(given)
        if not os.path.isdir(folder):
            raise ValueError("%s is not a folder, nor a tile URL (http:// or https:// with {z}, {x} and {y})" % given)
        zooms = []
        try:
            with os.scandir(folder) as entries:
                for _, entry in zip(range(10000), entries):
                    if entry.name.isdigit() and TILE_ZOOMS[0] <= int(entry.name) <= TILE_ZOOMS[1] and entry.is_dir():
                        zooms.append(int(entry.name))
        except OSError as exc:
            raise ValueError("cannot read the tile folder %s: %s" % (given, exc.strerror or exc)) from None
        ext = None
        for z in sorted(zooms):
            ext = self._extension(os.path.join(folder, str(z)))
            if ext:
                break
        if ext is None:
            raise ValueError("no tiles in %s: they go in %s/Z/X/Y.png (or .jpg, .jpeg, .webp), Z from %d to %d"
                             % (given, given.rstrip("/"), TILE_ZOOMS[0], TILE_ZOOMS[1]))
        self.folder, self.ext = folder, ext
        self.url = "/tiles/{z}/{x}/{y}." + ext
        return min(zooms), max(zooms)

    @staticmethod
    def _extension(zoom_folder):
        """The extension of the first tile found in a zoom folder, looking at a bounded few."""
        try:
            with os.scandir(zoom_folder) as columns:
                for _, column in zip(range(64), columns):
                    if not (column.name.isdigit() and column.is_dir()):
                        continue
                    with os.scandir(column.path) as tiles:
                        for _, tile in zip(range(64), tiles):
                            stem, _, ext = tile.name.partition(".")
                            if stem.isdigit() and ext in TILE_TYPES:
                                return ext
        except OSError:
            pass
        return None

    def _folder_attribution(self):
        try:
            with open(os.path.join(self.folder, "attribution.txt"), "rb") as f:
                return f.read(4096).decode("utf-8", "replace").splitlines()[0][:MAX_ATTRIBUTION_CHARS]
        except (OSError, IndexError):
            return None

    def design(self):
        return {"url": self.url, "minZoom": self.min_zoom, "maxZoom": self.max_zoom, "attribution": self.attribution}

    def read(self, z, x, y, ext):
        """The bytes of one tile of the folder, or None. Only regular files, read without
        blocking on what else might stand at the name, and bounded in size."""
        if self.folder is None or ext != self.ext or not (self.min_zoom <= z <= self.max_zoom) or x >= 1 << z or y >= 1 << z:
            return None
        path = os.path.join(self.folder, str(z), str(x), "%d.%s" % (y, ext))
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
        except OSError:
            return None
        try:
            info = os.fstat(fd)
            if not stat.S_ISREG(info.st_mode) or info.st_size > MAX_TILE_BYTES:
                return None
            chunks, left = [], MAX_TILE_BYTES + 1
            while left > 0 and (chunk := os.read(fd, left)):
                chunks.append(chunk)
                left -= len(chunk)
        except OSError:
            return None
        finally:
            os.close(fd)
        data = b"".join(chunks)
        return data if len(data) <= MAX_TILE_BYTES else None


class _Reject(Exception):
    def __init__(self, status, extra=(), why=""):
        super().__init__(status)
        self.status = status
        self.extra = extra
        self.why = why


class MapServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, bind, port, hub, design_json, fresh_s, token, tiles=None, page_dir=PAGE_DIR):
        try:
            family = socket.AF_INET6 if ipaddress.ip_address(bind).version == 6 else socket.AF_INET
        except ValueError:
            family = socket.AF_INET
        self.address_family = family
        self.hub = hub
        self.fresh_s = fresh_s
        self.token = token
        self.tiles = tiles
        self.headers = security_headers(tiles.origin if tiles is not None else "")
        self.files = {}
        for route, (name, ctype) in _STATIC.items():
            with open(os.path.join(page_dir, name), "rb") as f:
                self.files[route] = (f.read().replace(TOKEN_MARK, token.encode("ascii")), ctype)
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
        return "http://%s:%d/?token=%s" % (host, port, self.token)

    def token_ok(self, query):
        for part in query.split("&"):
            name, _, value = part.partition("=")
            if name == "token":
                return hmac.compare_digest(value.encode("ascii", "replace"), self.token.encode("ascii"))
        return False

    def process_request(self, request, client_address):
        if not self.connections.take(request, client_of(request)):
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


def _response_head(status, body, ctype, extra=(), headers=_SECURITY_HEADERS):
    lines = ["HTTP/1.1 %d %s" % (status, _REASONS.get(status, "")), "Content-Type: " + ctype,
             "Content-Length: %d" % len(body), "Connection: close"]
    names = {name.lower() for name, _ in extra}
    lines += ["%s: %s" % kv for kv in headers if kv[0].lower() not in names]
    lines += ["%s: %s" % kv for kv in extra]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("ascii")


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        try:
            method, path = self._read_head(sock)
            self.server.connections.idle(sock, False)
        except _Reject as exc:
            self._send_plain(sock, exc.status, exc.extra, exc.why)
            return
        except OSError:
            return
        if path == "/events":
            self._stream(sock, method)
            return
        entry = self.server.files.get(path)
        extra = ()
        if entry is None:
            entry = self._tile(path)
            extra = (("Cache-Control", "private, max-age=300"),)
        if entry is None:
            self._send_plain(sock, 404)
            return
        body, ctype = entry
        self._send(sock, _response_head(200, body, ctype, extra, self.server.headers) + (body if method == "GET" else b""))

    def _tile(self, path):
        found = _TILE_PATH.match(path)
        tiles = self.server.tiles
        if not found or tiles is None:
            return None
        z, x, y, ext = int(found[1]), int(found[2]), int(found[3]), found[4]
        data = tiles.read(z, x, y, ext)
        return (data, TILE_TYPES[ext]) if data is not None else None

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
            rest = target[7:]
            end = min((i for i in (rest.find("/"), rest.find("?")) if i >= 0), default=len(rest))
            host, target = rest[:end], rest[end:]
            target = target if target.startswith("/") else "/" + target
        if not host or not self.server.host_allowed(host):
            raise _Reject(403)
        if not target.startswith("/"):
            raise _Reject(400)
        path, _, query = target.partition("?")
        if not self.server.token_ok(query):
            raise _Reject(403, why="this address lacks the map server's token: open the address that `corvane map` "
                                   "printed when it started (a restarted server has a new one)")
        # Routes are matched whole, and tiles by their numbers: nothing else of the path ever
        # reaches the file system.
        return method, path

    def _stream(self, sock, method):
        streams = self.server.streams
        if not streams.take(sock, self.server.connections.client(sock), idle=False):
            self._send_plain(sock, 503)
            return
        try:
            head = ["HTTP/1.1 200 OK", "Content-Type: text/event-stream", "Connection: close"]
            head += ["%s: %s" % kv for kv in self.server.headers]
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

    def _send_plain(self, sock, status, extra=(), why=""):
        body = ("%d %s%s\n" % (status, _REASONS.get(status, ""), ": " + why if why else "")).encode("ascii")
        self._send(sock, _response_head(status, body, "text/plain; charset=utf-8", extra, self.server.headers) + body)


class Stop(Exception):
    pass


def _stop(signum, frame):
    # Once: a second signal must not break into the shut-down.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise Stop()


def make_token(environ=os.environ):
    """The token every request must carry: CORVANE_MAP_TOKEN when set (so that a restarted server
    keeps its address; never a command-line argument, which every user can read), else a fresh
    random one."""
    given = environ.get(TOKEN_ENV)
    if given is None:
        return secrets.token_urlsafe(24)
    if not _TOKEN_FORM.match(given):
        raise ValueError("%s must be 16 to 128 letters, digits, '-' or '_'" % TOKEN_ENV)
    return given


def run(bind, port, no_data_after=mapdesign.NO_DATA_AFTER_S, msg_dir=None, on_ready=None, token=None, tiles=None):
    hub = Hub()
    design = mapdesign.design_json(noDataAfterS=no_data_after, tiles=tiles.design() if tiles is not None else None)
    server = MapServer(bind, port, hub, design, no_data_after, token or make_token(), tiles)
    gps_service = get_gps_location_service(Params())
    sm = messaging.SubMaster([SERVICE, gps_service, NAV_SERVICE, STATUS_SERVICE], msg_dir)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, name="http", daemon=True)
    thread.start()
    if on_ready:
        on_ready(server)
    speed, speed_at = None, 0.0
    fix_seen, fix_at = None, 0.0  # None until a GPS message came
    nav_at = status_at = None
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
            if sm.updated[STATUS_SERVICE]:
                status_at = now
            if sm.updated[SERVICE]:
                known = speed if speed is not None and now - speed_at <= SPEED_FRESH_S else None
                gps_fix = None if fix_seen is None else fix_seen and now - fix_at <= SPEED_FRESH_S
                nav_fresh = None if nav_at is None else now - nav_at <= NAV_FRESH_S
                nav = sm[NAV_SERVICE] if nav_fresh else None
                reason = sm[STATUS_SERVICE].inactiveReason if status_at is not None and now - status_at <= STATUS_FRESH_S else None
                try:
                    event = state_event(sm[SERVICE], sm.logMonoTime[SERVICE], known, gps_fix, nav, nav_fresh, reason)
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
    parser = argparse.ArgumentParser(
        prog="corvane map", description=__doc__.splitlines()[0],
        epilog="Open the address it prints: every request must carry the token in it, made anew at each start "
               "(%s fixes it: 16 to 128 of A-Za-z0-9_-)." % TOKEN_ENV)
    parser.add_argument("--port", type=int, default=DEFAULT_PORT, help="TCP port (default %d; 0 picks a free one)" % DEFAULT_PORT)
    parser.add_argument("--bind", default="127.0.0.1", help="address to listen on (default 127.0.0.1, this machine only)")
    parser.add_argument("--no-data-after", type=float, default=mapdesign.NO_DATA_AFTER_S, metavar="S",
                        help='seconds without a state before the page shows "no data" (default %g)' % mapdesign.NO_DATA_AFTER_S)
    parser.add_argument("--tiles", metavar="SOURCE",
                        help="map tiles under the route: a URL template (https://HOST/{z}/{x}/{y}.png) the browser "
                             "fetches, or a folder of Z/X/Y.png files (default: a plain grid)")
    parser.add_argument("--tiles-attribution", metavar="TEXT",
                        help="the credit the tiles need on the map (default: the folder's attribution.txt, else the source's name)")
    parser.add_argument("--tiles-max-zoom", type=int, metavar="Z",
                        help="the most detailed zoom of the tiles, magnified beyond (default: the folder's, %d for a URL)" % URL_TILES_MAX_ZOOM)
    args = parser.parse_args(argv)
    if not 0 <= args.port <= 65535:
        parser.error("--port must be 0..65535")
    if not 0.5 <= args.no_data_after <= 3600:
        parser.error("--no-data-after must be 0.5..3600 seconds")
    tiles = None
    try:
        token = make_token()
        if args.tiles is not None:
            tiles = TileSource(args.tiles, args.tiles_attribution, args.tiles_max_zoom)
        elif args.tiles_attribution is not None or args.tiles_max_zoom is not None:
            raise ValueError("--tiles-attribution and --tiles-max-zoom go with --tiles")
    except ValueError as exc:
        parser.error(str(exc))
    signal.signal(signal.SIGINT, _stop)
    signal.signal(signal.SIGTERM, _stop)

    def ready(server):
        host = server.server_address[0]
        try:
            loopback = ipaddress.ip_address(host).is_loopback
        except ValueError:
            loopback = False
        if not loopback:
            print("map: listening on %s, reachable from other machines: whoever has the address can follow the position"
                  % host, file=sys.stderr, flush=True)
        print("map: live map view at %s" % server.url, flush=True)
        if tiles is not None:
            print("map: tiles from %s (zoom %d to %d), credited \"%s\"" % (tiles.folder or tiles.url, tiles.min_zoom,
                                                                          tiles.max_zoom, tiles.attribution), flush=True)

    try:
        published = run(args.bind, args.port, args.no_data_after, on_ready=ready, token=token, tiles=tiles)
    except OSError as exc:
        hint = "; --port 0 picks a free one" if exc.errno == errno.EADDRINUSE else ""
        print("map: cannot serve on %s port %d: %s%s" % (args.bind, args.port, exc.strerror or exc, hint), file=sys.stderr)
        return 1
    print("map: stopped after %d render states" % published, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
