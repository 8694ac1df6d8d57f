#!/usr/bin/env bash
# clang-tidy (the checks chosen in .clang-tidy) and cppcheck over the module's C++ (pyglue/ and
# wayfold/tarrowind/), Debian's pyflakes3 over every Python file of the checkout, its mypy over
# the type hints of the files pyproject.toml names ([tool.mypy]) and shellcheck over every shell
# script (its settings in .shellcheckrc); fails on any finding of any of them.
#
#   TIDY_BUILD_DIR  build tree for compile_commands.json (default: build-tidy; only configured)
#   PYTHON          the interpreter, 3.12 or 3.13 (default: the pyenv 3.12)
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/_env.sh
python=$(find_python)
build_dir="${TIDY_BUILD_DIR:-build-tidy$(build_suffix "$python")}"

sources=(pyglue/*.cpp wayfold/tarrowind/*.cpp)
python_files=()
while IFS= read -r -d '' file; do python_files+=("$file"); done < <(
  git ls-files -z -- '*.py' 2>/dev/null ||
    find . -name '*.py' -not -path './build*' -not -path './.git/*' -print0)
shell_files=()
while IFS= read -r -d '' file; do shell_files+=("$file"); done < <(
  git ls-files -z -- '*.sh' tools/corvane .ci/run 2>/dev/null ||
    find . \( -name '*.sh' -o -path ./tools/corvane -o -path ./.ci/run \) -not -path './build*' -print0)

# The checkers, in order: name | what it runs over. Each is a function check_<name> (with - as _)
# that fails on a finding and prints what it found.
checkers=(
  "clang-tidy|${#sources[@]} files"
  "cppcheck|${#sources[@]} files"
  "pyflakes3|${#python_files[@]} files"
  "mypy|the files of pyproject.toml"
  "shellcheck|${#shell_files[@]} files"
)
for row in "${checkers[@]}"; do
  tool=${row%%|*}
  command -v "$tool" >/dev/null || { echo "static_checks: $tool is not installed" >&2; exit 1; }
done
run_tidy=$(command -v run-clang-tidy || command -v run-clang-tidy-14 || true)

# Configuring writes compile_commands.json and the generated header the sources include.
cmake -S . -B "$build_dir" -DPython_EXECUTABLE="$python" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DTARROWIND_TESTS=OFF >/dev/null
status=0

# The full log beside the findings it prints: run-clang-tidy reports every file it checked.
check_clang_tidy() {
  local log="$build_dir/clang-tidy-full.log" rc=0
  if [[ -n "$run_tidy" ]]; then
    "$run_tidy" -p "$build_dir" -j "$JOBS" -quiet "$(pwd)/(pyglue|wayfold/tarrowind)/[^/]*\.cpp$" \
      >"$log" 2>&1 || rc=1
  else
    clang-tidy -p "$build_dir" --quiet "${sources[@]}" >"$log" 2>&1 || rc=1
  fi
  # run-clang-tidy always asks for colour.
  sed -i 's/\x1b\[[0-9;]*m//g' "$log"
  local finding="^/[^ ]+:[0-9]+:[0-9]+: (warning|error):"
  if [[ $rc -eq 0 ]] && ! grep -qE "$finding" "$log"; then
    return 0
  fi
  grep -E -A4 "$finding" "$log" || tail -n 40 "$log"
  echo "$(grep -cE "$finding" "$log" || true) finding(s)"
  return 1
}

# cppcheck reads the project's headers but not the interpreter's (it cannot preprocess them:
# they need the compiler's own limits.h), so the one C API macro that hides a return is spelled
# out, and so is the version the build is for, which pyglue/compat.hpp checks. shadowFunction is
# off: the method bodies are free functions named after the methods, and the render cycle's
# locals carry the same names as the values those methods give.
python_hex=$("$python" -c 'import sys; print(hex(sys.hexversion))')
check_cppcheck() {
  cppcheck --std=c++20 --language=c++ --enable=warning,style,performance,portability \
    --inline-suppr --error-exitcode=1 -q -j "$JOBS" \
    -I . -I "$build_dir" \
    "-DPy_RETURN_NONE=return Py_NewRef(Py_None)" "-DPY_VERSION_HEX=$python_hex" \
    --suppress=missingIncludeSystem --suppress=shadowFunction \
    "${sources[@]}"
}

# pyflakes3 parses with Debian's own Python (3.11 on bookworm): syntax new in 3.12 would show
# here as a finding.
check_pyflakes3() { pyflakes3 "${python_files[@]}"; }

# mypy checks against 3.12's library (python_version), whatever Python it runs on.
check_mypy() { mypy --cache-dir "$build_dir/mypy-cache"; }

check_shellcheck() { shellcheck -f gcc "${shell_files[@]}"; }

version_of() {
  case $1 in
    clang-tidy) clang-tidy --version | sed -n 's/.*version \([0-9.]*\).*/\1/p' ;;
    cppcheck) cppcheck --version | sed 's/^Cppcheck //' ;;
    pyflakes3) pyflakes3 --version | cut -d' ' -f1 ;;
    mypy) mypy --version | cut -d' ' -f2 ;;
    shellcheck) shellcheck --version | sed -n 's/^version: //p' ;;
  esac
}

for row in "${checkers[@]}"; do
  IFS='|' read -r name over <<<"$row"
  echo "static_checks: $name $(version_of "$name") over $over"
  log="$build_dir/$name.log"
  if "check_${name//-/_}" >"$log" 2>&1; then
    echo "static_checks: $name: 0 findings"
  else
    cat "$log" >&2
    echo "static_checks: $name: findings above" >&2
    status=1
  fi
done

# Reference counts kept by hand: only where the interpreter's ownership rules ask for it (see
# pyglue/ref.hpp), in these files; the rest of the native code holds references in a Ref.
hand_counting=(pyglue/boundary.cpp pyglue/compat.hpp pyglue/function.cpp pyglue/interpreter_state.c
  pyglue/native_frames.c pyglue/ops.hpp pyglue/ref.hpp pyglue/scope.hpp
  pyglue/spare_tuple.hpp wayfold/tarrowind/daemon_class.cpp)
counting_pattern='Py_X?(DECREF|INCREF|SETREF|NewRef)\b|Py_CLEAR\b'
unexpected=()
while IFS= read -r file; do
  [[ " ${hand_counting[*]} " == *" $file "* ]] || unexpected+=("$file")
done < <(git ls-files -- 'pyglue/*' 'wayfold/*.cpp' 'wayfold/*.hpp' 'wayfold/*.c' 2>/dev/null |
  xargs grep -lE "$counting_pattern" 2>/dev/null)
if [[ ${#unexpected[@]} -eq 0 ]]; then
  echo "static_checks: reference counts by hand: only in the ${#hand_counting[@]} files allowed"
else
  echo "static_checks: reference counts kept by hand in ${unexpected[*]}: hold them in a Ref, or add the file to hand_counting with the reason in pyglue/ref.hpp" >&2
  status=1
fi

if [[ $status -ne 0 ]]; then
  echo "static_checks: FAILED" >&2
  exit 1
fi
echo "static_checks: clean"
