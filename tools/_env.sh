# Sourced by the tool scripts and by CMake: finds the repository, the build tree and the
# interpreter (CPython 3.12 by default, 3.13 with PYTHON=), and builds the module. Honours PYTHON
# (the interpreter to use), BUILD_DIR (default: <repo>/build for 3.12, <repo>/build-313 for a
# PYTHON that is 3.13) and JOBS (parallel jobs, default: the number of processors).

REPO_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

# The one way the interpreter is chosen: PYTHON, else the newest pyenv 3.12, else python3.12
# on PATH. CMake asks this function too, so a build and the tools never disagree. With an
# argument (3.13) it ignores PYTHON and finds that version the same way, for the commands that
# run on each interpreter in turn (CI).
find_python() {
  local version=${1:-}
  if [ -z "$version" ] && [ -n "${PYTHON:-}" ]; then
    command -v "$PYTHON" >/dev/null 2>&1 || { echo "PYTHON=$PYTHON is not an executable" >&2; return 1; }
    command -v "$PYTHON"
    return 0
  fi
  version=${version:-3.12}
  local root best="" candidate
  root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
  local candidates=("$root"/versions/"$version"*/bin/python"$version")
  for candidate in "${candidates[@]}"; do
    [ -x "$candidate" ] || continue
    best=$(printf '%s\n%s\n' "$best" "$candidate" | sort -V | tail -n 1)
  done
  [ -n "$best" ] || best=$(command -v "python$version" 2>/dev/null || true)
  [ -n "$best" ] || { echo "no Python $version found: install one or set PYTHON=/path/to/python$version" >&2; return 1; }
  echo "$best"
}

# What the build trees of interpreter $1 carry after their usual names: nothing for 3.12, "-313"
# for 3.13, so that each interpreter keeps trees of its own (build, build-313, build-asan-313).
build_suffix() {
  local version
  case "$(basename "$1")" in
    python3.[0-9]*) version=$(basename "$1" | sed 's/^python3\.\([0-9]*\).*/3\1/') ;;
    *) version=$("$1" -c 'import sys; print("%d%d" % sys.version_info[:2])') || return 1 ;;
  esac
  [ "$version" = 312 ] || echo "-$version"
}

if [ -z "${BUILD_DIR:-}" ]; then
  BUILD_DIR=$REPO_DIR/build
  if [ -n "${PYTHON:-}" ] && _python=$(find_python 2>/dev/null); then
    BUILD_DIR=$REPO_DIR/build$(build_suffix "$_python")
  fi
  unset _python
fi

export_pythonpath() {
  export PYTHONPATH="$BUILD_DIR/python:$REPO_DIR/standin${PYTHONPATH:+:$PYTHONPATH}"
}

# The environment the test suites run in against build tree $1, one NAME=VALUE a line: the
# built package, the stand-in host, what the suites share with the benchmark (harness/), the
# suites and their helper modules (tests/support/) on the path; no bytecode caches in the
# checkout. CMake gives it to every CTest entry; scripts run a suite through
# with_test_environment.
test_environment() {
  local build_dir
  build_dir=$(cd "$1" && pwd) || return 1
  printf '%s\n' \
    "PYTHONPATH=$build_dir/python:$REPO_DIR/standin:$REPO_DIR/harness:$REPO_DIR/tests:$REPO_DIR/tests/support" \
    "PYTHONDONTWRITEBYTECODE=1" \
    "TARROWIND_BUILD_DIR=$build_dir" \
    "TARROWIND_SOURCE_DIR=$REPO_DIR"
}

# Runs `env [NAME=VALUE...] COMMAND...` (the arguments after $1) in the test environment of build
# tree $1.
with_test_environment() {
  local build_dir=$1 line settings=()
  shift
  while IFS= read -r line; do settings+=("$line"); done < <(test_environment "$build_dir")
  ((${#settings[@]})) || return 1
  env "${settings[@]}" "$@"
}

# The compiled module of build tree $1, or status 1 when it has not been built.
module_path() {
  local so
  for so in "$1"/python/corvane_private/wayfold/tarrowind*.so; do
    [ -f "$so" ] && { echo "$so"; return 0; }
  done
  return 1
}

# Configures build tree $1 for interpreter $2 (further arguments go to CMake) and builds it.
build_module() {
  local build_dir=$1 python=$2
  shift 2
  cmake -S "$REPO_DIR" -B "$build_dir" -DPython_EXECUTABLE="$python" "$@" &&
    cmake --build "$build_dir" -j "$JOBS"
}

# build_module, quietly, only when build tree $1 has no module yet.
ensure_built() {
  module_path "$1" >/dev/null || build_module "$@" >/dev/null
}
