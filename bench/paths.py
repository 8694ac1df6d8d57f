"""Puts the build tree's package directory, the stand-in host and tests/ (for the fixtures the
benchmark shares with the tests) on sys.path.

The build directory is TARROWIND_BUILD_DIR, or <repo>/build.
"""

import os
import pathlib
import sys

REPO_DIR = pathlib.Path(__file__).resolve().parent.parent
BUILD_DIR = pathlib.Path(os.environ.get("TARROWIND_BUILD_DIR") or REPO_DIR / "build").resolve()
PYTHON_DIRS = (str(BUILD_DIR / "python"), str(REPO_DIR / "standin"), str(REPO_DIR / "tests"))

for _path in reversed(PYTHON_DIRS):
    if _path not in sys.path:
        sys.path.insert(0, _path)

# Keep bench/ free of bytecode caches; a cache prefix elsewhere (PYTHONPYCACHEPREFIX) is fine.
if not sys.pycache_prefix:
    sys.dont_write_bytecode = True


def pythonpath():
    """PYTHONPATH for a child process that should see the same modules."""
    bench = str(pathlib.Path(__file__).resolve().parent)
    extra = os.environ.get("PYTHONPATH")
    return os.pathsep.join(PYTHON_DIRS + (bench,) + ((extra,) if extra else ()))
