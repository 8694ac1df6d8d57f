"""Persistent key-value settings store: one file per key in a directory.

The directory is CORVANE_PARAMS_DIR, or by default $XDG_STATE_HOME/corvane/params
(~/.local/state/corvane/params). Values are bytes. A write goes to a temporary file in the
same directory, is flushed to disk and then renamed over the old value, and the directory
itself is synced, so a reader sees either the old or the new value and a crash never leaves
a torn one.
"""

import os
import re
import tempfile

__all__ = ["InvalidKeyError", "Params", "default_params_dir"]

# A key is one plain file name: no separators, no hidden or relative names.
_KEY_RE = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.\-]{0,127}\Z")

_TRUE_WORDS = (b"1", b"true", b"yes", b"on")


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


def check_key(key):
    """Returns the key as str, or raises InvalidKeyError for a name that is not a plain file name."""
    if isinstance(key, (bytes, bytearray)):
        try:
            key = bytes(key).decode("ascii")
        except UnicodeDecodeError:
            raise InvalidKeyError("settings key %r is not ASCII" % (bytes(key),)) from None
    if not isinstance(key, str):
        raise TypeError("settings key must be str, got %s" % type(key).__name__)
    if not _KEY_RE.match(key) or ".." in key:
        raise InvalidKeyError(
            "invalid settings key %r: use 1-128 letters, digits, '_', '-' or '.', not starting with '.' or '-', no '..'"
            % (key,)
        )
    return key


def _fsync_dir(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


class Params:
    def __init__(self, path=None):
        self._path = os.path.abspath(path) if path else default_params_dir()
        os.makedirs(self._path, mode=0o700, exist_ok=True)

    @property
    def path(self):
        return self._path

    def get_param_path(self, key):
        return os.path.join(self._path, check_key(key))

    def get(self, key, encoding=None):
        """The stored bytes (or text when `encoding` is given), or None when the key is unset."""
        path = self.get_param_path(key)
        try:
            with open(path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return None
        return data.decode(encoding) if encoding else data

    def get_bool(self, key, default=False):
        data = self.get(key)
        if data is None:
            return default
        return data.strip().lower() in _TRUE_WORDS

    def put(self, key, value):
        if isinstance(value, str):
            value = value.encode("utf-8")
        elif isinstance(value, (bytearray, memoryview)):
            value = bytes(value)
        elif not isinstance(value, bytes):
            raise TypeError("settings value must be bytes or str, got %s" % type(value).__name__)
        path = self.get_param_path(key)
        fd, tmp = tempfile.mkstemp(prefix=".tmp-", dir=self._path)
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(value)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, path)
        except BaseException:
            try:
                os.unlink(tmp)
            except FileNotFoundError:
                pass
            raise
        _fsync_dir(self._path)

    def put_bool(self, key, value):
        self.put(key, b"1" if value else b"0")

    def remove(self, key):
        try:
            os.unlink(self.get_param_path(key))
        except FileNotFoundError:
            return
        _fsync_dir(self._path)

    def all_keys(self):
        keys = []
        for name in sorted(os.listdir(self._path)):
            try:
                check_key(name)
            except InvalidKeyError:
                continue  # temporary files of writes in progress, stray entries
            if os.path.isfile(os.path.join(self._path, name)):
                keys.append(name)
        return keys

    def __repr__(self):
        return "Params(%r)" % self._path
