# Sourced by the tool scripts and by CMake: finds the repository, the build tree and the
# interpreter, and builds the module. Honours PYTHON (the interpreter to use), BUILD_DIR
# (default: <repo>/build for the oldest supported CPython, <repo>/build-313 for 3.13, and so on)
# and JOBS (parallel build jobs, default: half the processors, at most 8).

REPO_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The CPython versions the module is built for, oldest first; CMake and the launcher read the
# same file.
read -r -a SUPPORTED_PYTHONS < "$REPO_DIR/tools/supported_pythons"
SUPPORTED_LIST=$(printf '%s, ' "${SUPPORTED_PYTHONS[@]}")
SUPPORTED_LIST=${SUPPORTED_LIST%, }
_processors=$(nproc 2>/dev/null || echo 2)
_jobs=$(( (_processors + 1) / 2 ))
JOBS=${JOBS:-$(( _jobs > 8 ? 8 : _jobs ))}
unset _processors _jobs

# "3.13" for a CPython 3.13 at path $1; status 1, with the reason and then $2 (what to do) on
# stderr, for anything that is not a CPython of a supported version.
python_version() {
  local version
  version=$("$1" -c 'import sys; print("%d.%d" % sys.version_info[:2] if sys.implementation.name == "cpython" else "")' \
    2>/dev/null) || version=""
  if [ -z "$version" ]; then
    echo "$1 does not run as a CPython${2:-}" >&2
    return 1
  fi
  if [ "$(printf '%s\n%s\n' "${SUPPORTED_PYTHONS[0]}" "$version" | sort -V | head -n 1)" != "${SUPPORTED_PYTHONS[0]}" ]; then
    echo "$1 is CPython $version, which is not supported (supported: $SUPPORTED_LIST)${2:-}" >&2
    return 1
  fi
  echo "$version"
}

# The one way the interpreter is chosen: PYTHON, else the first supported version found (the
# oldest first: 3.12 is the default), each as the newest pyenv patch release of it, else as
# python3.X on PATH. CMake asks this function too, so a build and the tools never disagree. With
# an argument (3.13) it ignores PYTHON and finds that version the same way, for the commands that
# run on each interpreter in turn (CI).
find_python() {
  local wanted=${1:-}
  if [ -z "$wanted" ] && [ -n "${PYTHON:-}" ]; then
    local path
    if ! path=$(command -v "$PYTHON" 2>/dev/null); then
      case "$PYTHON" in
        /home/* | /root/* | /run/user/*)
          # What the service unit meets with an interpreter in a home folder.
          echo "PYTHON=$PYTHON is not an executable here (a home folder may be hidden from this process, as" \
            "ProtectHome= hides it from a service: install the interpreter outside one)" >&2 ;;
        *) echo "PYTHON=$PYTHON is not an executable" >&2 ;;
      esac
      return 1
    fi
    python_version "$path" "; set PYTHON=/path/to/python3.X, one of $SUPPORTED_LIST" >/dev/null || return 1
    echo "$path"
    return 0
  fi
  local root version best candidate
  root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
  for version in ${wanted:-${SUPPORTED_PYTHONS[*]}}; do
    best=""
    for candidate in "$root"/versions/"$version"*/bin/python"$version"; do
      [ -x "$candidate" ] || continue
      best=$(printf '%s\n%s\n' "$best" "$candidate" | sort -V | tail -n 1)
    done
    [ -n "$best" ] || best=$(command -v "python$version" 2>/dev/null || true)
    [ -n "$best" ] && { echo "$best"; return 0; }
  done
  echo "no Python ${wanted:-of $SUPPORTED_LIST} found: install one or set PYTHON=/path/to/python3.X" >&2
  return 1
}

# What the build trees of interpreter $1 carry after their usual names: nothing for the oldest
# supported version, "-313" for 3.13 and so on, so that each interpreter keeps trees of its own
# (build, build-313, build-asan-313).
build_suffix() {
  local version
  case "$(basename "$1")" in
    python3.[0-9]*) version=$(basename "$1" | sed 's/^python\(3\.[0-9]*\).*/\1/') ;;
    *) version=$(python_version "$1") || return 1 ;;
  esac
  [ "$version" = "${SUPPORTED_PYTHONS[0]}" ] || echo "-${version/./}"
}

if [ -z "${BUILD_DIR:-}" ]; then
  BUILD_DIR=$REPO_DIR/build
  if _python=$(find_python 2>/dev/null); then
    BUILD_DIR=$REPO_DIR/build$(build_suffix "$_python" 2>/dev/null)
  fi
  unset _python
fi

export_pythonpath() {
  export PYTHONPATH="$BUILD_DIR/python:$REPO_DIR/standin${PYTHONPATH:+:$PYTHONPATH}"
}

# The environment the test suites run in against build tree $1, one NAME=VALUE a line: the
# built package, the stand-in host, the repository (for the packages harness/ and checks/), the
# suites and their helper modules (tests/support/) on the path; no bytecode caches in the
# checkout. CMake gives it to every CTest entry; scripts run a suite through
# with_test_environment.
test_environment() {
  local build_dir
  build_dir=$(cd "$1" && pwd) || return 1
  printf '%s\n' \
    "PYTHONPATH=$build_dir/python:$REPO_DIR/standin:$REPO_DIR:$REPO_DIR/tests:$REPO_DIR/tests/support" \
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
