"""Persistent key-value settings store: one file per key in a directory.

The directory is CORVANE_PARAMS_DIR, or by default $XDG_STATE_HOME/corvane/params
(~/.local/state/corvane/params). Values are bytes of at most MAX_VALUE_BYTES. A write goes to a
temporary file in the same directory, is flushed to disk and then renamed over the old value,
and the directory itself is synced, so a reader sees either the old or the new value and a
crash never leaves a torn one. Temporary files of writers that died are removed when the store
is next opened.

Only regular files are values: a key that is a symbolic link, a FIFO, a device or a directory,
or a file over the size limit, reads as unset and is logged once. A value whose file has not
changed since it was last read is not read again: "changed" is told by the file's stat data, so
values are changed only by put (or by anything else that replaces the file or writes it
through write()). A change made in place through a shared memory mapping of a value's file
sets no timestamp at once and can go unseen by a reader that cached the value.

A write waits at most LOCK_WAIT_S for a store another process holds locked, then fails with
a TimeoutError naming the holders it can find.
"""

from __future__ import annotations

import errno
import fcntl
import os
import re
import stat
import time

from corvane.common.murkel import cloudlog
from corvane.common.safe_write import write_atomic

__all__ = ["FALSE_WORDS", "InvalidKeyError", "MAX_VALUE_BYTES", "Params", "TRUE_WORDS", "default_params_dir"]

# Far above any setting (a long route is a few MiB), far below what a reader can hold.
MAX_VALUE_BYTES = 16 * 1024 * 1024

_TMP_PREFIX = ".tmp-"
# How long a write waits for a store another process holds locked before it gives up.
LOCK_WAIT_S = 5.0
_KNOWN_PATHS = 1024

_READ_FLAGS = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC

# A file changed within the timestamp tick in which it was read could change again with the
# same stat data, so its stat is trusted only once its ctime is older than this (the coarse
# clock ticks at most every 10 ms) plus two ticks of the file system's timestamps, guessed
# from the ctime's trailing zeros.
_RACY_NS = 50_000_000

# A key is one plain file name: no separators, no hidden or relative names.
_KEY_RE = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.\-]{0,127}\Z")

# What a switch reads as, after stripping and lower-casing; anything else reads as off too.
TRUE_WORDS = (b"1", b"true", b"yes", b"on")
FALSE_WORDS = (b"0", b"false", b"no", b"off")


class InvalidKeyError(ValueError):
    pass


def state_dir():
    """The per-user directory of the platform's state."""
    state = os.environ.get("XDG_STATE_HOME") or os.path.join(os.path.expanduser("~"), ".local", "state")
    return os.path.join(state, "corvane")


def default_params_dir():
    configured = os.environ.get("CORVANE_PARAMS_DIR")
    if configured:
        return os.path.abspath(configured)
    return os.path.join(state_dir(), "params")


def check_key(key: object) -> str:
    """Returns the key as str, or raises InvalidKeyError for a name that is not a plain file name."""
    if isinstance(key, (bytes, bytearray)):
        raw = bytes(key)
        try:
            key = raw.decode("ascii")
        except UnicodeDecodeError:
            raise InvalidKeyError("settings key %r is not ASCII" % (raw,)) from None
    if not isinstance(key, str):
        raise TypeError("settings key must be str, got %s" % type(key).__name__)
    if not _KEY_RE.match(key) or ".." in key:
        raise InvalidKeyError(
            "invalid settings key %r: use 1-128 letters, digits, '_', '-' or '.', not starting with '.' or '-', no '..'"
            % (key,)
        )
    return key


def _stat_key(st):
    return (st.st_mode, st.st_ino, st.st_dev, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


def _trusted(st, read_done_ns):
    """Whether any later change to the file must show in its stat data."""
    if st.st_ctime_ns <= 0:
        return False  # a file system that keeps no change time
    tick = 1
    while tick < 1_000_000_000 and st.st_ctime_ns % (tick * 10) == 0:
        tick *= 10
    return st.st_ctime_ns < read_done_ns - (2 * tick + _RACY_NS)


class _Refused(Exception):
    """A key whose file is not a value the store hands out; the text says why."""


def _read_regular(path):
    """(stat before, bytes, stat after) of a regular file of bounded size, without blocking."""
    try:
        fd = os.open(path, _READ_FLAGS)
    except OSError as exc:
        if exc.errno == errno.ELOOP:
            raise _Refused("is a symbolic link") from None
        if exc.errno == errno.ENXIO:
            raise _Refused("is not a regular file") from None
        raise
    try:
        before = os.fstat(fd)
        if not stat.S_ISREG(before.st_mode):
            raise _Refused("is not a regular file")
        if before.st_size > MAX_VALUE_BYTES:
            raise _Refused("is %d bytes, over the size limit of %d" % (before.st_size, MAX_VALUE_BYTES))
        chunks = []
        total = 0
        while True:
            chunk = os.read(fd, max(before.st_size - total, 0) + 1)
            if not chunk:
                break
            chunks.append(chunk)
            total += len(chunk)
            if total > MAX_VALUE_BYTES:
                raise _Refused("grew over the size limit of %d bytes while read" % MAX_VALUE_BYTES)
        after = os.fstat(fd)
    finally:
        os.close(fd)
    return before, chunks[0] if len(chunks) == 1 else b"".join(chunks), after


def _lock_holders(st: os.stat_result) -> list[str]:
    """Who holds an exclusive flock on the file of `st`, as "pid N (name)", from /proc/locks."""
    want = "%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
    holders = []
    try:
        with open("/proc/locks", encoding="ascii", errors="replace") as f:
            for line in f:
                fields = line.split()
                if "->" in fields:
                    continue  # a waiter, not a holder
                if len(fields) >= 6 and fields[1] == "FLOCK" and fields[3] == "WRITE" and fields[5] == want:
                    pid = fields[4]
                    try:
                        with open("/proc/%s/comm" % pid, encoding="utf-8", errors="replace") as comm:
                            pid += " (%s)" % comm.read().strip()
                    except OSError:
                        pass
                    holders.append("pid " + pid)
    except OSError:
        pass
    return holders


def _fsync_dir(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _check_private(path):
    """Refuses a store that another user owns or can enter: they could read the route and
    write the settings the service follows."""
    st = os.stat(path)
    if not stat.S_ISDIR(st.st_mode):
        raise NotADirectoryError(errno.ENOTDIR, "the settings store is not a folder", path)
    if st.st_uid != os.getuid():
        raise PermissionError(errno.EACCES, "the settings store belongs to another user (uid %d); use a folder of "
                              "your own (CORVANE_PARAMS_DIR)" % st.st_uid, path)
    if st.st_mode & 0o077:
        raise PermissionError(errno.EACCES, "the settings store is open to other users (mode %04o); make it private "
                              "(chmod 700) or use another (CORVANE_PARAMS_DIR)" % stat.S_IMODE(st.st_mode), path)


class Params:
    MAX_VALUE_BYTES = MAX_VALUE_BYTES

    def __init__(self, path: str | os.PathLike[str] | None = None) -> None:
        self._path = os.path.abspath(path) if path else default_params_dir()
        os.makedirs(self._path, mode=0o700, exist_ok=True)
        _check_private(self._path)
        # key -> (stat key, value or None when refused, trusted, refusal)
        self._cache: dict[str, tuple[tuple[int, ...], bytes | None, bool, tuple[str, int] | None]] = {}
        self._paths: dict[str, str] = {}  # checked key -> its file
        self._remove_stale_temporaries()

    @property
    def path(self) -> str:
        return self._path

    def get_param_path(self, key: str | bytes) -> str:
        return os.path.join(self._path, check_key(key))

    def get(self, key: str | bytes, encoding: str | None = None) -> bytes | str | None:
        """The stored bytes (or text when `encoding` is given), or None when the key is unset."""
        path = self._paths.get(key) if type(key) is str else None
        if path is None:
            key = check_key(key)
            path = os.path.join(self._path, key)
            if len(self._paths) < _KNOWN_PATHS:
                self._paths[key] = path
        data = self._read(key, path)
        if data is None:
            return None
        return data.decode(encoding) if encoding else data

    def _read(self, key, path):
        try:
            st = os.lstat(path)
        except (FileNotFoundError, NotADirectoryError):
            self._cache.pop(key, None)
            return None
        known = self._cache.get(key)
        if known is not None and known[2] and known[0] == _stat_key(st):
            return known[1]
        try:
            if stat.S_ISLNK(st.st_mode):
                raise _Refused("is a symbolic link")
            if not stat.S_ISREG(st.st_mode):
                raise _Refused("is not a regular file")
            before, data, after = _read_regular(path)
        except FileNotFoundError:
            self._cache.pop(key, None)
            return None
        except _Refused as refused:
            reason = str(refused)
            if known is None or known[3] != (reason, st.st_ino):
                cloudlog.warning("params: %s %s; read as unset" % (path, reason), key=key)
            self._cache[key] = (_stat_key(st), None, True, (reason, st.st_ino))
            return None
        done = time.time_ns()
        if known is not None and known[1] == data:
            data = known[1]  # unchanged: hand out the same object, which callers may have kept
        stable = _stat_key(before) == _stat_key(after) == _stat_key(st)
        self._cache[key] = (_stat_key(after), data, stable and _trusted(after, done), None)
        return data

    def _open_dir(self):
        # Writers hold a shared lock on the directory while their temporary file exists, so
        # whoever gets it exclusively knows that every temporary file left is a dead writer's.
        return os.open(self._path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)

    def _remove_stale_temporaries(self):
        try:
            lock = self._open_dir()
        except OSError:
            return
        try:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                return  # a write is in flight; the next opening cleans up
            removed = 0
            for name in os.listdir(self._path):
                if name.startswith(_TMP_PREFIX):
                    try:
                        os.unlink(os.path.join(self._path, name))
                        removed += 1
                    except OSError:
                        pass
            if removed:
                cloudlog.info("params: removed %d temporary file(s) of interrupted writes in %s" % (removed, self._path))
        except OSError:
            pass
        finally:
            os.close(lock)

    def _lock_shared(self, lock: int) -> None:
        deadline = time.monotonic() + LOCK_WAIT_S
        while True:
            try:
                fcntl.flock(lock, fcntl.LOCK_SH | fcntl.LOCK_NB)
                return
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    break
                time.sleep(0.01)
        holders = _lock_holders(os.fstat(lock))
        raise TimeoutError(errno.ETIMEDOUT, "the settings store is locked by %s; nothing was written"
                           % (", ".join(holders) or "another process"), self._path)

    def get_bool(self, key: str | bytes, default: bool = False) -> bool:
        data = self.get(key)
        if data is None:
            return default
        return data.strip().lower() in TRUE_WORDS

    def put(self, key: str | bytes, value: bytes | bytearray | memoryview | str) -> None:
        if isinstance(value, str):
            value = value.encode("utf-8")
        elif isinstance(value, (bytearray, memoryview)):
            value = bytes(value)
        elif not isinstance(value, bytes):
            raise TypeError("settings value must be bytes or str, got %s" % type(value).__name__)
        if len(value) > MAX_VALUE_BYTES:
            raise ValueError("settings value of %d bytes is over the size limit of %d" % (len(value), MAX_VALUE_BYTES))
        path = self.get_param_path(key)
        lock = self._open_dir()
        try:
            self._lock_shared(lock)
            # Settings are the user's own: readable by nobody else, as the store's folder is.
            write_atomic(path, value, mode=0o600, prefix=_TMP_PREFIX)
            os.fsync(lock)
        finally:
            os.close(lock)
        self._cache.pop(check_key(key), None)

    def put_bool(self, key: str | bytes, value: object) -> None:
        self.put(key, b"1" if value else b"0")

    def remove(self, key: str | bytes) -> None:
        path = self.get_param_path(key)
        self._cache.pop(check_key(key), None)
        try:
            os.unlink(path)
        except FileNotFoundError:
            return
        _fsync_dir(self._path)

    def all_keys(self) -> list[str]:
        keys = []
        with os.scandir(self._path) as entries:
            for entry in entries:
                try:
                    check_key(entry.name)
                except InvalidKeyError:
                    continue  # temporary files of writes in progress, stray entries
                if entry.is_file(follow_symlinks=False):
                    keys.append(entry.name)
        return sorted(keys)

    def __repr__(self) -> str:
        return "Params(%r)" % self._path
