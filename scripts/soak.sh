#!/usr/bin/env bash
# Soak run: the render service as a process for a bounded time under a fast-changing simulated
# drive and settings that change every few cycles, with its memory (VmRSS) sampled every
# second, then a phase of faults thrown at fresh services; fails when memory grows after the
# warm-up, the service does not run and stop cleanly, or a fault is not held. Prints the RSS at
# the start, after the warm-up and at the end, and each fault's figures.
#
#   SOAK_SECONDS  duration (default: 60)
#   BUILD_DIR     build tree (default: build; configured and built when missing)
#   PYTHON        the interpreter, 3.12 or 3.13 (default: the pyenv 3.12)
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/_env.sh
python=$(find_python)
build_dir="${BUILD_DIR:-build}"
ensure_built "$build_dir" "$python"
exec "$python" checks/soak_drive.py --duration "${SOAK_SECONDS:-60}" --build-dir "$build_dir" "$@"
