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

for tool in clang-tidy cppcheck pyflakes3 mypy shellcheck; do
  command -v "$tool" >/dev/null || { echo "static_checks: $tool is not installed" >&2; exit 1; }
done
run_tidy=$(command -v run-clang-tidy || command -v run-clang-tidy-14 || true)

# Configuring writes compile_commands.json and the generated header the sources include.
cmake -S . -B "$build_dir" -DPython_EXECUTABLE="$python" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DTARROWIND_TESTS=OFF >/dev/null
sources=(pyglue/*.cpp wayfold/tarrowind/*.cpp)
status=0

echo "static_checks: clang-tidy $(clang-tidy --version | sed -n 's/.*version \([0-9.]*\).*/\1/p') over ${#sources[@]} files"
tidy_log="$build_dir/clang-tidy.log"
if [[ -n "$run_tidy" ]]; then
  "$run_tidy" -p "$build_dir" -j "$JOBS" -quiet "$(pwd)/(pyglue|wayfold/tarrowind)/[^/]*\.cpp$" \
    >"$tidy_log" 2>&1 || status=1
else
  clang-tidy -p "$build_dir" --quiet "${sources[@]}" >"$tidy_log" 2>&1 || status=1
fi
# run-clang-tidy always asks for colour.
sed -i 's/\x1b\[[0-9;]*m//g' "$tidy_log"
tidy_findings=$(grep -cE "^/[^ ]+:[0-9]+:[0-9]+: (warning|error):" "$tidy_log" || true)
if [[ $status -ne 0 || $tidy_findings -ne 0 ]]; then
  grep -E -A4 "^/[^ ]+:[0-9]+:[0-9]+: (warning|error):" "$tidy_log" >&2 || tail -n 40 "$tidy_log" >&2
  echo "static_checks: clang-tidy: $tidy_findings finding(s)" >&2
  status=1
else
  echo "static_checks: clang-tidy: 0 findings"
fi

# cppcheck reads the project's headers but not the interpreter's (it cannot preprocess them:
# they need the compiler's own limits.h), so the one C API macro that hides a return is
# spelled out, and so is the version the build is for, which pyglue/compat.hpp checks. shadowFunction is off: the method bodies are free functions named after the
# methods, and the render cycle's locals carry the same names as the values those methods give.
python_hex=$("$python" -c 'import sys; print(hex(sys.hexversion))')
echo "static_checks: $(cppcheck --version) over ${#sources[@]} files"
cppcheck_log="$build_dir/cppcheck.log"
if cppcheck --std=c++20 --language=c++ --enable=warning,style,performance,portability \
    --inline-suppr --error-exitcode=1 -q -j "$JOBS" \
    -I . -I "$build_dir" \
    "-DPy_RETURN_NONE=return Py_NewRef(Py_None)" "-DPY_VERSION_HEX=$python_hex" \
    --suppress=missingIncludeSystem --suppress=shadowFunction \
    "${sources[@]}" >"$cppcheck_log" 2>&1; then
  echo "static_checks: cppcheck: 0 findings"
else
  cat "$cppcheck_log" >&2
  echo "static_checks: cppcheck: findings above" >&2
  status=1
fi

# pyflakes3 parses with Debian's own Python (3.11 on bookworm): syntax new in 3.12 would show
# here as a finding.
python_files=()
while IFS= read -r -d '' file; do python_files+=("$file"); done < <(
  git ls-files -z -- '*.py' 2>/dev/null ||
    find . -name '*.py' -not -path './build*' -not -path './.git/*' -print0)
echo "static_checks: pyflakes3 $(pyflakes3 --version | cut -d' ' -f1) over ${#python_files[@]} files"
if pyflakes3 "${python_files[@]}" >"$build_dir/pyflakes.log" 2>&1; then
  echo "static_checks: pyflakes3: 0 findings"
else
  cat "$build_dir/pyflakes.log" >&2
  echo "static_checks: pyflakes3: findings above" >&2
  status=1
fi

# mypy checks against 3.12's library (python_version), whatever Python it runs on.
echo "static_checks: mypy $(mypy --version | cut -d' ' -f2) over the files of pyproject.toml"
if mypy --cache-dir "$build_dir/mypy-cache" >"$build_dir/mypy.log" 2>&1; then
  echo "static_checks: mypy: 0 findings"
else
  cat "$build_dir/mypy.log" >&2
  echo "static_checks: mypy: findings above" >&2
  status=1
fi

shell_files=()
while IFS= read -r -d '' file; do shell_files+=("$file"); done < <(
  git ls-files -z -- '*.sh' tools/corvane .ci/run 2>/dev/null ||
    find . \( -name '*.sh' -o -path ./tools/corvane -o -path ./.ci/run \) -not -path './build*' -print0)
echo "static_checks: shellcheck $(shellcheck --version | sed -n 's/^version: //p') over ${#shell_files[@]} files"
if shellcheck -f gcc "${shell_files[@]}" >"$build_dir/shellcheck.log" 2>&1; then
  echo "static_checks: shellcheck: 0 findings"
else
  cat "$build_dir/shellcheck.log" >&2
  echo "static_checks: shellcheck: findings above" >&2
  status=1
fi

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
