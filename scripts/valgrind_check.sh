#!/usr/bin/env bash
# Runs checks/leak_loop.py (every path of the leak check, shortened) under valgrind's memcheck
# and fails on a definite leak or a memory error whose stack names the module's own sources.
#
# What counts against the module is decided by scripts/valgrind_findings.py.
#
#   BUILD_DIR   build tree to use (default: build; configured and built when missing)
#   PYTHON      the interpreter, 3.12 or 3.13 (default: the pyenv 3.12)
#   LEAK_CYCLES cycles per path of the loop (default: 20)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build_dir="${BUILD_DIR:-build}"
cycles="${LEAK_CYCLES:-20}"
. tools/_env.sh
python=$(find_python)

if ! command -v valgrind >/dev/null; then
  echo "valgrind_check: valgrind is not installed (apt-get install valgrind)" >&2
  exit 1
fi
ensure_built "$build_dir" "$python"

log_dir="$build_dir/valgrind"
mkdir -p "$log_dir"
log="$log_dir/memcheck.log"
rm -f "$log"

echo "valgrind_check: running checks/leak_loop.py --cycles $cycles under memcheck"
start=$(date +%s)
set +e
with_test_environment "$build_dir" PYTHONMALLOC=malloc \
  valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
    --errors-for-leak-kinds=definite --num-callers=40 --log-file="$log" \
    "$python" checks/leak_loop.py --cycles "$cycles"
status=$?
set -e
echo "valgrind_check: loop finished with status $status after $(( $(date +%s) - start )) s"
if [[ $status -ne 0 ]]; then
  echo "valgrind_check: the loop itself failed" >&2
  tail -n 40 "$log" >&2
  exit 1
fi

"$python" scripts/valgrind_findings.py "$log" "$repo"
