#!/usr/bin/env bash
# Sets up what the tests need (scripts/packages.tsv), then configures, builds and runs every
# test suite. Pass a Python 3.12 with PYTHON=/path/to/python3.12; the build directory is
# BUILD_DIR (default: build), parallel jobs JOBS (default: the number of processors), further
# CMake arguments CMAKE_ARGS.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/_env.sh
bash scripts/ensure_packages.sh test
python=$(find_python)
build_dir="${BUILD_DIR:-build}"
# shellcheck disable=SC2086
build_module "$build_dir" "$python" ${CMAKE_ARGS:-}
ctest --test-dir "$build_dir" --output-on-failure -j "$JOBS"
