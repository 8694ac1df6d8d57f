#!/usr/bin/env bash
# Builds the module, then runs the benchmark. Arguments go to run_bench.py (--short for the
# CI smoke run). PYTHON picks the interpreter, BUILD_DIR the build tree (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/_env.sh
python=$(find_python)
build_dir="${BUILD_DIR:-build}"
build_module "$build_dir" "$python" >/dev/null
TARROWIND_BUILD_DIR="$(cd "$build_dir" && pwd)" exec "$python" bench/run_bench.py "$@"
