#!/usr/bin/env bash
# Sets up what the tests need (scripts/packages.tsv), then configures, builds and runs every
# test suite. The interpreter is PYTHON (default: the pyenv 3.12; PYTHON=/path/to/python3.13 for
# 3.13), the build directory BUILD_DIR (default: build, build-313 for 3.13), parallel jobs JOBS
# (default: half the processors, at most 8), further CMake arguments CMAKE_ARGS.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/_env.sh
bash scripts/ensure_packages.sh test
python=$(find_python)
build_dir="${BUILD_DIR:-build}"
# shellcheck disable=SC2086
build_module "$build_dir" "$python" ${CMAKE_ARGS:-}
ctest --test-dir "$build_dir" --output-on-failure -j "$JOBS"
