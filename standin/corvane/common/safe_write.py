"""Writing a file by name without following what someone planted beside it."""

import errno
import os
import stat
import tempfile

__all__ = ["write_atomic"]


def _umask():
    try:
        with open("/proc/self/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError):
        pass
    return 0o022


def _check_replaceable(path):
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(errno.EISDIR, "a folder, not a regular file, so not replaced", path)
    if not (stat.S_ISREG(mode) or stat.S_ISLNK(mode)):
        raise OSError(errno.EEXIST, "not a regular file, so not replaced", path)


def write_atomic(path, data, mode=None, prefix=None):
    """Replaces the file at `path` with `data` (bytes, or text written as UTF-8).

    The content goes to a fresh file created exclusively in the same folder and is renamed
    over `path` once complete, so a reader sees the old file or the new one, never a part,
    and a symlink or file planted at any fixed temporary name is neither followed nor
    overwritten. A symlink at `path` itself is replaced, not written through; anything else that
    is not a regular file (a device node, a FIFO, a socket, a folder) is refused with an OSError
    and left as it is, since a name given by a user may be the system's own. The new file
    gets `mode` (default: what a plain open would give, 0666 less the umask). The temporary
    file's name starts with `prefix` (default: a dot and the file's own name).
    """
    if isinstance(data, str):
        data = data.encode("utf-8")
    path = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(path))
    _check_replaceable(path)
    if prefix is None:
        prefix = "." + os.path.basename(path) + "."
    fd, tmp = tempfile.mkstemp(prefix=prefix, suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fchmod(f.fileno(), 0o666 & ~_umask() if mode is None else mode)
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
