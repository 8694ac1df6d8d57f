# Sourced by the tool scripts: finds the repository, the build tree and a Python 3.12.
# Honours PYTHON (the interpreter to use) and BUILD_DIR (default: <repo>/build).

REPO_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$REPO_DIR/build}

find_python() {
  if [ -n "${PYTHON:-}" ]; then
    command -v "$PYTHON" >/dev/null 2>&1 || { echo "PYTHON=$PYTHON is not an executable" >&2; return 1; }
    command -v "$PYTHON"
    return 0
  fi
  local root best
  root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
  best=$(ls -d "$root"/versions/3.12*/bin/python3.12 2>/dev/null | sort -V | tail -n 1)
  [ -n "$best" ] || best=$(command -v python3.12 2>/dev/null || true)
  [ -n "$best" ] || { echo "no Python 3.12 found: install one or set PYTHON=/path/to/python3.12" >&2; return 1; }
  echo "$best"
}

export_pythonpath() {
  export PYTHONPATH="$BUILD_DIR/python:$REPO_DIR/standin${PYTHONPATH:+:$PYTHONPATH}"
}

# Parallel jobs for builds and test runs.
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
