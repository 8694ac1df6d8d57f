#!/usr/bin/env bash
# Runs the test command (scripts/test.sh) on Debian's development release's CPython 3.13, 3.14
# and 3.15, each in build trees of its own, inside a Debian sid amd64 root, and prints per
# interpreter the suites passed and the tests run. With --run it runs a command given on its
# command line there instead (the benchmark, a shell), once per chosen interpreter, with PYTHON
# and BUILD_DIR set for it.
#
#   bash scripts/sid_interpreters.sh [--python 3.14[,3.15]]
#   bash scripts/sid_interpreters.sh [--python 3.14] --run COMMAND [ARGUMENT...]
#
# The root is made once with debootstrap and kept; only a complete one is kept (it is made beside
# and moved in place). Its apt accepts the sid Release file past its validity date, so that the
# test command's own package set-up (scripts/ensure_packages.sh) installs there as on a fresh
# machine. Each run is a private mount namespace (unshare -m) holding /proc, the machine's /dev
# and the checkout at its own path inside the root; nothing stays mounted afterwards. When
# Debian's mirror cannot be reached to make the root, the script says so and skips (status 0).
# Needs root (debootstrap, mounts, chroot).
#
#   SID_DIR      where the root is kept (default: build-sid)
#   SID_MIRROR   Debian mirror (default: http://deb.debian.org/debian)
#   SID_PYTHONS  the interpreters when --python is not given (default: 3.13 3.14 3.15)
#   JOBS         parallel jobs of each build and CTest run (default: the number of processors)
#
# Build trees: build-sid/build-313 and so on in the checkout (the root sees only the checkout);
# the logs of the test command beside them (build-sid/test-3.13.log).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
. tools/_env.sh

say() { echo "sid_interpreters: $*"; }
usage() {
  echo "usage: sid_interpreters.sh [--python 3.13,3.14,3.15] [--run COMMAND [ARGUMENT...]]" >&2
  exit 2
}

# The CPythons that sid ships, each with its headers in the root.
root_pythons=(3.13 3.14 3.15)
read -r -a pythons <<<"${SID_PYTHONS:-${root_pythons[*]}}"
command=()
while (($#)); do
  case "$1" in
    --python) (($# >= 2)) || usage; IFS=', ' read -r -a pythons <<<"$2"; shift 2 ;;
    --python=*) IFS=', ' read -r -a pythons <<<"${1#--python=}"; shift ;;
    --run) shift; (($#)) || usage; command=("$@"); break ;;
    -h|--help) sed -n '2,/^set -uo/{/^set/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    *) usage ;;
  esac
done
((${#pythons[@]})) || usage
for version in "${pythons[@]}"; do
  [[ " ${root_pythons[*]} " == *" $version "* ]] || { say "no CPython $version in the root (${root_pythons[*]})" >&2; exit 2; }
done

if [[ "$(id -u)" != 0 ]]; then
  say "needs root (debootstrap, unshare, chroot); run it with sudo" >&2
  exit 1
fi
for tool in debootstrap unshare chroot mount; do
  command -v "$tool" >/dev/null || { say "$tool not found (apt-get install debootstrap util-linux)" >&2; exit 1; }
done

repo=$REPO_DIR
dir=$(mkdir -p "${SID_DIR:-build-sid}" && cd "${SID_DIR:-build-sid}" && pwd)
trees=$repo/build-sid
mkdir -p "$trees"
mirror=${SID_MIRROR:-http://deb.debian.org/debian}
root=$dir/debian-sid-amd64
packages=""
for version in "${root_pythons[@]}"; do packages+="python$version,libpython$version-dev,"; done
packages+=g++,cmake,make,git,libzmq5

root_complete() {
  local version
  for version in "${root_pythons[@]}"; do
    [[ -x "$root/usr/bin/python$version" && -f "$root/usr/include/python$version/Python.h" ]] || return 1
  done
  [[ -x "$root/usr/bin/cmake" && -x "$root/usr/bin/g++" ]]
}

if ! root_complete; then
  probe=$(command -v python3 || find_python) || exit 1
  if ! timeout 30 "$probe" -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1] + "/dists/sid/Release", timeout=20).read(1)' "$mirror" 2>/dev/null; then
    say "SKIPPED: Debian's mirror $mirror cannot be reached for sid, and there is no complete sid root in $root yet"
    exit 0
  fi
  say "making the Debian sid amd64 root in $root (once, a few minutes)"
  making=$SECONDS
  rm -rf "$root.partial"
  if ! debootstrap --variant=minbase --include="$packages" sid "$root.partial" "$mirror" \
      >"$dir/debootstrap.log" 2>&1; then
    tail -n 20 "$dir/debootstrap.log" >&2
    say "debootstrap failed (log: $dir/debootstrap.log)" >&2
    exit 1
  fi
  rm -rf "$root"
  mv "$root.partial" "$root"
  say "made the root in $((SECONDS - making)) s"
fi
# sid's Release file is often past its validity date by the machine's clock; every apt-get
# update in the root, ensure_packages.sh's included, must still work.
echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/99valid-until"
cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true

# The checkout, and a worktree's git files, which live outside it, at their own paths.
binds=("$repo")
git_dir=$(git -C "$repo" rev-parse --path-format=absolute --git-common-dir 2>/dev/null || true)
[[ -n "$git_dir" && "$git_dir" != "$repo"/* ]] && binds+=("$git_dir")
export JOBS

# Runs COMMAND... in the root, in the checkout, in a mount namespace of its own, with only the
# variables given before it (NAME=VALUE...) besides a plain PATH, HOME and locale.
in_root() {
  # The inner script expands its own arguments, inside the namespace.
  # shellcheck disable=SC2016
  unshare -m --propagation private bash -c '
    set -e
    root=$1 repo=$2 count=$3
    shift 3
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    for path in "${@:1:count}"; do
      mkdir -p "$root$path"
      mount --bind "$path" "$root$path"
    done
    shift "$count"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      HOME=/root LANG=C.UTF-8 ${CI:+CI=$CI} ${TERM:+TERM=$TERM} JOBS="$JOBS" \
      /bin/bash -c "cd \"\$0\" && exec env \"\$@\"" "$repo" "$@"
  ' in_root "$root" "$repo" "${#binds[@]}" "${binds[@]}" "$@"
}

status=0
if ((${#command[@]})); then
  for version in "${pythons[@]}"; do
    in_root PYTHON="/usr/bin/python$version" BUILD_DIR="$trees/build-${version/./}" "${command[@]}" || status=$?
  done
  exit "$status"
fi

summaries=()
for version in "${pythons[@]}"; do
  build="$trees/build-${version/./}"
  log="$trees/test-$version.log"
  started=$SECONDS
  full=$(in_root "/usr/bin/python$version" -c 'import sys; print(sys.version.split()[0])' 2>/dev/null) || full=$version
  say "CPython $full: bash scripts/test.sh in $build"
  # A result of an earlier run must not be read as this one's.
  rm -f "$build/Testing/Temporary/LastTest.log"
  in_root PYTHON="/usr/bin/python$version" BUILD_DIR="$build" bash scripts/test.sh 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  # CTest's summary: "97% tests passed, 1 tests failed out of 47"; the tests are unittest's "Ran N".
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  if [[ -n "$summary" ]]; then
    read -r failed_suites total_suites < <(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1 \2/' <<<"$summary")
    not_run=$(grep -cE '^[[:space:]]*[0-9]+ - .*\((Not Run|Skipped|Disabled)\)' "$log")
    passed_suites=$((total_suites - failed_suites - not_run))
    tests_run=$(grep -hoE '^Ran [0-9]+ tests?' "$build/Testing/Temporary/LastTest.log" 2>/dev/null |
      awk '{n += $2} END {print n + 0}')
    line="CPython $full: suites passed $passed_suites of $total_suites"
    ((not_run)) && line+=" ($not_run not run)"
    line+=", tests run $tests_run, in $((SECONDS - started)) s"
  else
    line="CPython $full: the test command failed before the suites ran, in $((SECONDS - started)) s (log: $log)"
  fi
  if ((rc != 0)); then
    line+=": FAILED"
    failed=$(grep -E '^[[:space:]]*[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception)' "$log" |
      awk '{print $3}' | paste -sd, -)
    [[ -n "$failed" ]] && line+=" ($failed)"
    status=1
  fi
  summaries+=("$line")
done
for line in "${summaries[@]}"; do say "$line"; done
exit "$status"
