"""Where the build tree's package directory, the stand-in host and the repository are, and the
one way a script of the benchmark, of the tests or of checks/ puts them on sys.path (set_up).

The build directory is TARROWIND_BUILD_DIR, or <repo>/build.
"""

import os
import pathlib
import sys

HARNESS_DIR = pathlib.Path(__file__).resolve().parent
REPO_DIR = HARNESS_DIR.parent
BUILD_DIR = pathlib.Path(os.environ.get("TARROWIND_BUILD_DIR") or REPO_DIR / "build").resolve()
# build/bench holds the benchmark's native helper (_fresh_messages); the repository is where
# harness itself is imported from.
PYTHON_DIRS = (str(BUILD_DIR / "python"), str(BUILD_DIR / "bench"), str(REPO_DIR / "standin"),
               str(REPO_DIR))
# The suites and their helper modules, for the programs of checks/ that drive them.
SUITE_DIRS = (str(REPO_DIR / "tests"), str(REPO_DIR / "tests" / "support"))


def _dirs(suites):
    return PYTHON_DIRS + (SUITE_DIRS if suites else ())


def set_up(suites=False):
    """The build tree, the stand-in host and the repository first on sys.path (with `suites`,
    the suites and their helpers too); no bytecode caches beside the sources (a cache prefix
    elsewhere, PYTHONPYCACHEPREFIX, is fine)."""
    for path in reversed(_dirs(suites)):
        if path not in sys.path:
            sys.path.insert(0, path)
    if not sys.pycache_prefix:
        sys.dont_write_bytecode = True


def pythonpath(suites=False):
    """PYTHONPATH for a child process that should see the same modules."""
    extra = os.environ.get("PYTHONPATH")
    return os.pathsep.join(_dirs(suites) + ((extra,) if extra else ()))
