#!/usr/bin/env bash
# Soak run: the render service as a process for a bounded time under a fast-changing simulated
# drive and settings that change every few cycles, with its memory (VmRSS) sampled every
# second; fails when memory grows after the warm-up or the service does not run and stop
# cleanly. Prints the RSS at the start, after the warm-up and at the end.
#
#   SOAK_SECONDS  duration (default: 60)
#   BUILD_DIR     build tree (default: build; configured and built when missing)
#   PYTHON        the Python 3.12 interpreter (default: the pyenv 3.12)
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/_env.sh
python=$(find_python)
build_dir="${BUILD_DIR:-build}"
if ! ls "$build_dir"/python/corvane_private/wayfold/tarrowind*.so >/dev/null 2>&1; then
  cmake -S . -B "$build_dir" -DPython_EXECUTABLE="$python" >/dev/null
  cmake --build "$build_dir" -j "$JOBS" >/dev/null
fi
exec "$python" tests/soak_drive.py --duration "${SOAK_SECONDS:-60}" --build-dir "$build_dir" "$@"
