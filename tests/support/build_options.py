"""What the build tree under test (TARROWIND_BUILD_DIR) was configured with, read from its
CMakeCache.txt; with no tree named, or no cache in it, the defaults."""

import os


def _cache_text():
    build_dir = os.environ.get("TARROWIND_BUILD_DIR")
    if not build_dir:
        return ""
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            return f.read()
    except OSError:
        return ""


def cache_built_in():
    """False for a build without the look-up cache: configured with -DTARROWIND_LOOKUP_CACHE=OFF,
    or the public-API build, which turns it off."""
    return "TARROWIND_LOOKUP_CACHE:BOOL=OFF" not in _cache_text()


def public_api_build():
    """True for a build configured with -DTARROWIND_PUBLIC_API=ON, which links no frames for its
    calls."""
    return "TARROWIND_PUBLIC_API:BOOL=ON" in _cache_text()
