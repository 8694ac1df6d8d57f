#!/usr/bin/env bash
# Sets up what the tests need (scripts/packages.tsv), then configures, builds and runs every
# test suite. Pass a Python 3.12 with PYTHON=/path/to/python3.12 (or -DPython_EXECUTABLE through
# CMAKE_ARGS); the build directory is BUILD_DIR (default: build), parallel jobs JOBS (default:
# the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/_env.sh
bash scripts/ensure_packages.sh test
build_dir="${BUILD_DIR:-build}"
args=()
if [[ -n "${PYTHON:-}" ]]; then
  args+=("-DPython_EXECUTABLE=${PYTHON}")
fi
# shellcheck disable=SC2206
args+=(${CMAKE_ARGS:-})
cmake -S . -B "$build_dir" "${args[@]}"
cmake --build "$build_dir" -j "$JOBS"
ctest --test-dir "$build_dir" --output-on-failure -j "$JOBS"
