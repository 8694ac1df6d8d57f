#!/usr/bin/env bash
# Configures, builds and runs every test suite. Pass a Python 3.12 with PYTHON=/path/to/python3.12
# (or -DPython_EXECUTABLE through CMAKE_ARGS); the build directory is BUILD_DIR (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"
args=()
if [[ -n "${PYTHON:-}" ]]; then
  args+=("-DPython_EXECUTABLE=${PYTHON}")
fi
# shellcheck disable=SC2206
args+=(${CMAKE_ARGS:-})
jobs="$(nproc 2>/dev/null || echo 2)"
cmake -S . -B "$build_dir" "${args[@]}"
cmake --build "$build_dir" -j "$jobs"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs"
