#!/usr/bin/env bash
# The reliability checks, in order, for CI: fault injection, bad inputs and the leak check
# (run directly, for their figures), a differential fuzzing run against the plain-Python peer
# (FUZZ_TRIALS per seed, two seeds; again on CPython 3.13 with the look-up cache and without it)
# and one of its process-wide worlds, the whole suite under ASan+UBSan (on 3.12 and on 3.13), the
# valgrind loop, the static checks, the aarch64 cross-build, the module's suites on emulated
# arm64 CPythons 3.13 and 3.14 with the cross-built wheel installed there
# (scripts/arm64_emulated.sh) and the soak run. Every step runs even when an earlier one failed;
# the figures of all steps are summed up at the end, and the script fails when any step failed.
#
#   BUILD_DIR     the ordinary build tree (default: build)
#   PYTHON        the interpreter, 3.12 or 3.13 (default: the pyenv 3.12)
#   SOAK_SECONDS  soak duration (default: 60)
#   FUZZ_TRIALS   fuzzing trials per seed (default: 10000)
#   FUZZ_WORLD_TRIALS  trials of the process-wide worlds (checks/fuzz_worlds.py; default: 400)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
. tools/_env.sh
python=$(find_python) || exit 1
export PYTHON="$python"
build_dir="${BUILD_DIR:-build}"

build_module "$build_dir" "$python" >/dev/null || exit 1
build_dir=$(cd "$build_dir" && pwd)
export BUILD_DIR="$build_dir"
logs="$build_dir/reliability"
mkdir -p "$logs"

failed=()
step() {
  local name=$1
  shift
  echo
  echo "=== $name"
  local started=$SECONDS
  if "$@" 2>&1 | tee "$logs/$name.log"; then
    echo "=== $name: passed in $((SECONDS - started)) s"
  else
    echo "=== $name: FAILED after $((SECONDS - started)) s"
    failed+=("$name")
  fi
}

unit() {
  with_test_environment "$build_dir" "$python" -m unittest "$@"
}

step fault_injection unit test_fault_injection
step bad_inputs unit test_bad_inputs
step leaks unit test_leaks
# The fuzzing run in build tree $1 for interpreter $2 (further arguments go to CMake).
fuzz_in() {
  local tree=$1 interpreter=$2
  shift 2
  build_module "$tree" "$interpreter" "$@" >/dev/null || return 1
  with_test_environment "$tree" "$interpreter" checks/fuzz_differential.py \
    --trials "${FUZZ_TRIALS:-10000}" --seeds 1-2 --jobs 4
}

step fuzz with_test_environment "$build_dir" \
  "$python" checks/fuzz_differential.py --trials "${FUZZ_TRIALS:-10000}" --seeds 1-2 --jobs 4
step fuzz_worlds with_test_environment "$build_dir" \
  "$python" checks/fuzz_worlds.py --trials "${FUZZ_WORLD_TRIALS:-400}" --jobs 4
# CPython 3.13, in build trees of its own: the fuzzer with the look-up cache and without it, and
# the sanitizer suite.
python313=$(find_python 3.13) || python313=""
if [[ -n "$python313" ]]; then
  step fuzz_313 fuzz_in "$REPO_DIR/build-313" "$python313"
  step fuzz_313_nocache fuzz_in "$REPO_DIR/build-nocache-313" "$python313" -DTARROWIND_LOOKUP_CACHE=OFF
fi
step sanitizers bash scripts/sanitize.sh
if [[ -n "$python313" ]]; then
  step sanitizers_313 env PYTHON="$python313" bash scripts/sanitize.sh
else
  step python313 bash -c 'echo "reliability: no CPython 3.13 found" >&2; exit 1'
fi
step valgrind bash scripts/valgrind_check.sh
step static_checks bash scripts/static_checks.sh
step cross_aarch64 bash scripts/cross_aarch64.sh
step arm64_emulated bash scripts/arm64_emulated.sh
step soak bash scripts/soak.sh

# The first line of step $1's log that matches $2 (every one with a third argument, all).
figure() {
  local count=(-m1)
  [[ "${3:-}" == all ]] && count=()
  grep -h "${count[@]}" -E "$2" "$logs/$1.log" 2>/dev/null | sed 's/^[[:space:]]*//' || true
}
echo
echo "=== figures"
figure fault_injection "^faults injected:"
figure bad_inputs "^bad inputs tried:"
figure leaks "^leak loop: [0-9]+ paths"
figure fuzz "^[0-9]+ trials over seeds"
figure fuzz_worlds "^[0-9]+ trials \\(threads"
figure fuzz_313 "^[0-9]+ trials over seeds"
figure fuzz_313_nocache "^[0-9]+ trials over seeds"
figure sanitizers "^sanitize: cycles run"
figure sanitizers_313 "^sanitize: cycles run"
figure valgrind "^valgrind_check: [0-9]+ definitely"
figure static_checks "^static_checks: clang-tidy: "
figure static_checks "^static_checks: cppcheck: "
figure cross_aarch64 "aarch64 ELF"
figure arm64_emulated "^arm64_emulated: (CPython .*(on aarch64|SKIPPED)|SKIPPED)" all
figure soak "^soak: RSS start"
figure soak "^soak: faults held"

if [[ ${#failed[@]} -ne 0 ]]; then
  echo "reliability: FAILED: ${failed[*]}"
  exit 1
fi
echo "reliability: all checks passed"
