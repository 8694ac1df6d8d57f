"""Where the build tree's package directory, the stand-in host and harness/ itself are, and the
one way a script of the benchmark or of the tests puts them on sys.path (set_up).

harness/ holds what the tests and the benchmark share, so that neither imports the other: the
host-module builder, the zero-cost host, the plain-Python peer and its loader, the service
fault table. A script run directly puts harness/ first on sys.path, then calls set_up().

The build directory is TARROWIND_BUILD_DIR, or <repo>/build.
"""

import os
import pathlib
import sys

HARNESS_DIR = pathlib.Path(__file__).resolve().parent
REPO_DIR = HARNESS_DIR.parent
BUILD_DIR = pathlib.Path(os.environ.get("TARROWIND_BUILD_DIR") or REPO_DIR / "build").resolve()
# build/bench holds the benchmark's native helper (_fresh_messages).
PYTHON_DIRS = (str(BUILD_DIR / "python"), str(BUILD_DIR / "bench"), str(REPO_DIR / "standin"),
               str(HARNESS_DIR))


def set_up():
    """The build tree, the stand-in host and harness/ first on sys.path; no bytecode caches
    beside the sources (a cache prefix elsewhere, PYTHONPYCACHEPREFIX, is fine)."""
    for path in reversed(PYTHON_DIRS):
        if path not in sys.path:
            sys.path.insert(0, path)
    if not sys.pycache_prefix:
        sys.dont_write_bytecode = True


def pythonpath():
    """PYTHONPATH for a child process that should see the same modules."""
    extra = os.environ.get("PYTHONPATH")
    return os.pathsep.join(PYTHON_DIRS + ((extra,) if extra else ()))
