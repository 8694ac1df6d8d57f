#!/usr/bin/env bash
# Installs the packages that the named commands need (scripts/packages.tsv) when they are
# missing: with apt-get as root, otherwise it prints the one command to run. It never stops the
# caller: what is still missing afterwards is reported and the caller goes on (--strict: the
# status is then 1, for CI). Rows probed with py: concern the interpreter named by PYTHON, when a
# Debian package installed it; for any other, or none, they are left out (apt cannot help).
#
#   bash scripts/ensure_packages.sh [--strict] demo|test|ci ...
#   bash scripts/ensure_packages.sh --list demo|test|ci ...   prints the packages, installs nothing
set -uo pipefail
table="$(dirname "${BASH_SOURCE[0]}")/packages.tsv"
list_only=0
strict=0
while [[ "${1:-}" == --* ]]; do
  case "$1" in
    --list) list_only=1 ;;
    --strict) strict=1 ;;
    *) echo "ensure_packages: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
(($#)) || { echo "usage: ensure_packages.sh [--list|--strict] demo|test|ci ..." >&2; exit 2; }

have_lib() {
  local cache
  cache=$(ldconfig -p 2>/dev/null || /sbin/ldconfig -p 2>/dev/null) || return 1
  awk -v lib="$1" '$1 == lib { found = 1 } END { exit !found }' <<<"$cache"
}

# The interpreter of the py: rows and its X.Y, or empty when there is none that apt serves.
python=""
python_version=""
if [[ -n "${PYTHON:-}" ]] && interpreter=$(command -v "$PYTHON" 2>/dev/null) &&
    dpkg-query -S "$(readlink -f "$interpreter")" >/dev/null 2>&1; then
  python=$interpreter
  python_version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null) || python=""
fi

present() {
  case "$1" in
    py:*) "$python" -c "import ${1#py:}" >/dev/null 2>&1 ;;
    cmd:*) command -v "${1#cmd:}" >/dev/null 2>&1 ;;
    lib:*) have_lib "${1#lib:}" ;;
    *) echo "ensure_packages: unknown probe '$1' in $table" >&2; return 1 ;;
  esac
}

wanted=()
probes=()
while read -r package probe users; do
  [[ -z "$package" || "$package" == \#* ]] && continue
  if [[ "$probe" == py:* ]]; then
    [[ -n "$python" ]] || continue
    package=${package//\{version\}/$python_version}
  fi
  for user in "$@"; do
    if [[ ",$users," == *",$user,"* ]]; then
      wanted+=("$package")
      probes+=("$probe")
      break
    fi
  done
done <"$table"
if ((list_only)); then
  ((${#wanted[@]})) && printf '%s\n' "${wanted[@]}"
  exit 0
fi

missing_now() {
  missing=()
  local i
  for i in "${!wanted[@]}"; do
    present "${probes[$i]}" || missing+=("${wanted[$i]}")
  done
}

missing_now
((${#missing[@]})) || exit 0
command_line="apt-get install -y --no-install-recommends ${missing[*]}"
if [[ "$(id -u)" != 0 ]]; then
  echo "setup: missing ${missing[*]}; install with: sudo apt-get update && sudo $command_line" >&2
  exit "$strict"
fi
if ! command -v apt-get >/dev/null 2>&1; then
  echo "setup: missing ${missing[*]} and no apt-get here; install them with the system's package manager" >&2
  exit "$strict"
fi
echo "setup: installing ${missing[*]} (needed by $*)" >&2
log=$(mktemp /tmp/ensure-packages.XXXXXX.log)
export DEBIAN_FRONTEND=noninteractive
if apt-get update >"$log" 2>&1 && $command_line >>"$log" 2>&1; then
  rm -f "$log"
else
  tail -n 15 "$log" >&2
  echo "setup: apt-get failed (full output in $log); going on without ${missing[*]}" >&2
fi
missing_now
if ((${#missing[@]})); then
  echo "setup: still missing after installing: ${missing[*]}" >&2
  exit "$strict"
fi
exit 0
