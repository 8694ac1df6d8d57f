#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer and runs the whole test
# suite in the ordinary interpreter with the sanitizer runtime preloaded. Fails on a failing
# test and on any sanitizer report.
#
# Python objects go through malloc (PYTHONMALLOC=malloc), so ASan sees every object the
# module touches. Leak detection stays off: the interpreter keeps immortal objects to the end,
# and the leak checks are test_leaks.py and scripts/valgrind_check.sh. Tests read
# TARROWIND_SANITIZER to skip what cannot work here (sys.getallocatedblocks() reads 0 under
# PYTHONMALLOC=malloc) and to shorten long loops.
#
#   ASAN_BUILD_DIR  build tree (default: build-asan)
#   PYTHON          the interpreter, 3.12 or 3.13 (default: the pyenv 3.12)
#   CTEST_ARGS      extra arguments for ctest (for example "-R test_leaks")
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/_env.sh
python=$(find_python)
build_dir="${ASAN_BUILD_DIR:-build-asan$(build_suffix "$python")}"

build_module "$build_dir" "$python" -DTARROWIND_SANITIZE=ON >/dev/null

asan=$(g++ -print-file-name=libasan.so)
ubsan=$(g++ -print-file-name=libubsan.so)
for lib in "$asan" "$ubsan"; do
  if [[ "$lib" != /* || ! -e "$lib" ]]; then
    echo "sanitize: sanitizer runtime not found ($lib); install g++'s libasan and libubsan" >&2
    exit 1
  fi
done
# The module must really be instrumented, or a clean run proves nothing.
so=$(module_path "$build_dir")
symbols=$(nm -D "$so")
if ! grep -q "__asan_report" <<<"$symbols" || ! grep -q "__ubsan_handle" <<<"$symbols"; then
  echo "sanitize: $so is not built with the sanitizers" >&2
  exit 1
fi

reports="$(cd "$build_dir" && pwd)/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"

status=0
(
  export LD_PRELOAD="$asan $ubsan"
  export PYTHONMALLOC=malloc
  # Freed memory is overwritten: the interpreter itself is not instrumented, and a late read
  # there of an object the module let go too early must crash rather than find it intact.
  # asan.supp says why its one suppression is there.
  export ASAN_OPTIONS="detect_leaks=0:max_free_fill_size=4096:free_fill_byte=255:suppressions=$PWD/scripts/asan.supp:log_path=$reports/asan"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
  export TARROWIND_SANITIZER=1
  # shellcheck disable=SC2086
  ctest --test-dir "$build_dir" --output-on-failure -j "$JOBS" ${CTEST_ARGS:-}
) || status=$?

found=0
for report in "$reports"/*; do
  [[ -e "$report" ]] || continue
  found=$((found + 1))
  echo "==== sanitizer report $report" >&2
  cat "$report" >&2
done

# Figures the suites print: cycles run and faults injected, summed over all suites.
last_log="$build_dir/Testing/Temporary/LastTest.log"
if [[ -f "$last_log" ]]; then
  # The sum of the last word of every line that begins with $1 (none: 0; a subset of the suites
  # may print none, and grep's status must not end the script).
  sum_figure() { { grep -ho "^$1 [0-9]*" "$last_log" || true; } | awk '{s += $NF} END {print s + 0}'; }
  cycles=$(sum_figure "cycles run:")
  faults=$(sum_figure "faults injected:")
  inputs=$(sum_figure "bad inputs tried:")
  echo "sanitize: cycles run under the sanitizers: $cycles (leak paths), faults injected: $faults, bad inputs tried: $inputs"
fi

if [[ $found -ne 0 ]]; then
  echo "sanitize: FAILED: $found sanitizer report(s)" >&2
  exit 1
fi
if [[ $status -ne 0 ]]; then
  echo "sanitize: FAILED: the test suite failed under the sanitizers (ctest status $status)" >&2
  exit 1
fi
echo "sanitize: ${CTEST_ARGS:+the suites of $CTEST_ARGS}${CTEST_ARGS:-the whole suite} passed under ASan+UBSan with no report"
