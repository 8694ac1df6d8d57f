#!/usr/bin/env bash
# Builds the module for 64-bit Arm and runs its in-process suites on Debian 13's arm64 CPython
# 3.13 under user-mode emulation (qemu-aarch64-static), then prints the counts. The suites are
# those that test the module itself (load, function type, rounding, the signature and pacing
# tables, the cycle tables against the recording host, construction, settings inputs) and a
# fixed-seed run of the differential fuzzer; none that times services, since emulation runs
# Python about a hundred times slower.
#
# The Debian root is made once with debootstrap (first stage only, the packages unpacked with
# dpkg-deb -x) and kept; the module is built with cmake/aarch64-toolchain.cmake against the
# root's headers, and runs through a wrapper that starts the root's interpreter under qemu with
# argv[0] set to the wrapper, so that sys.executable is the wrapper and subprocesses run emulated
# as well. When Debian's mirror cannot be reached to make the root, the script says so and
# skips (status 0).
#
#   ARM64_DIR      root, build tree and wrapper (default: build-arm64; the root is kept there)
#   ARM64_MIRROR   Debian mirror (default: http://deb.debian.org/debian)
#   ARM64_FUZZ     fuzzing trials, seed 1 (default: 200)
#   ARM64_SUITES   the suites to run (default: the list below)
#   PYTHON         the build machine's CPython 3.13 for CMake, when it is a 3.13 (the reliability
#                  checks export their 3.12 there); otherwise the newest pyenv 3.13
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
. tools/_env.sh

dir=$(mkdir -p "${ARM64_DIR:-build-arm64}" && cd "${ARM64_DIR:-build-arm64}" && pwd)
mirror=${ARM64_MIRROR:-http://deb.debian.org/debian}
root=$dir/debian-trixie-arm64
build=$dir/module
wrapper=$dir/python3.13
suites=(test_module_load test_function_type test_rounding test_render_decisions test_render_cycle
  test_construction test_settings_inputs)
[[ -z "${ARM64_SUITES:-}" ]] || read -ra suites <<<"$ARM64_SUITES"

say() { echo "arm64_emulated: $*"; }

for tool in qemu-aarch64-static debootstrap dpkg-deb aarch64-linux-gnu-g++ aarch64-linux-gnu-nm; do
  if ! command -v "$tool" >/dev/null; then
    say "$tool not found (apt-get install qemu-user-static debootstrap g++-aarch64-linux-gnu)" >&2
    exit 1
  fi
done
if [[ -n "${PYTHON:-}" ]] && "$PYTHON" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then
  host_python=$PYTHON
else
  host_python=$(find_python 3.13) || exit 1
fi

# The root, made once. Only a complete one is kept: it is made beside and moved in place.
if [[ ! -x "$root/usr/bin/python3.13" || ! -f "$root/usr/include/python3.13/Python.h" ]]; then
  if ! timeout 30 "$host_python" -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1] + "/dists/trixie/Release", timeout=20).read(1)' "$mirror" 2>/dev/null; then
    say "SKIPPED: Debian's mirror $mirror cannot be reached for trixie, and there is no arm64 root in $root yet"
    exit 0
  fi
  say "making the Debian 13 arm64 root in $root (once)"
  rm -rf "$root.partial"
  if ! debootstrap --arch=arm64 --foreign --variant=minbase --include=python3.13,libpython3.13-dev \
      trixie "$root.partial" "$mirror" >"$dir/debootstrap.log" 2>&1; then
    tail -n 20 "$dir/debootstrap.log" >&2
    say "debootstrap failed (log: $dir/debootstrap.log)" >&2
    exit 1
  fi
  for deb in "$root.partial"/var/cache/apt/archives/*.deb; do
    dpkg-deb -x "$deb" "$root.partial" || { say "cannot unpack $deb" >&2; exit 1; }
  done
  rm -rf "$root"
  mv "$root.partial" "$root"
fi

cat >"$wrapper" <<EOF
#!/bin/sh
# The root's CPython 3.13 under emulation, calling itself by this script's name.
exec qemu-aarch64-static -L "$root" -0 "\$0" "$root/usr/bin/python3.13" "\$@"
EOF
chmod +x "$wrapper"
arm_version=$("$wrapper" -c 'import platform, sys; print(platform.machine(), sys.version.split()[0])') || {
  say "the emulated interpreter does not start" >&2
  exit 1
}
say "emulated interpreter: $arm_version"

# A toolchain cannot be changed in an existing cache: the tree is configured afresh.
rm -rf "$build"
if ! cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-toolchain.cmake \
    -DPython_EXECUTABLE="$host_python" -DPython_INCLUDE_DIR="$root/usr/include/python3.13" \
    -DPython_SOABI=cpython-313-aarch64-linux-gnu -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DCMAKE_CXX_FLAGS="-idirafter $root/usr/include" >"$dir/configure.log" 2>&1; then
  cat "$dir/configure.log" >&2
  exit 1
fi
cmake --build "$build" -j "$JOBS" >"$dir/build.log" 2>&1 || { cat "$dir/build.log" >&2; exit 1; }
module=$(module_path "$build") || { say "the module was not built" >&2; exit 1; }
bash scripts/check_exports.sh "$module" aarch64-linux-gnu-nm || exit 1

# Suites shorten their longest loops under emulation.
export TARROWIND_EMULATED=1
failed=()
passed=0
tests_run=0
for suite in "${suites[@]}"; do
  started=$SECONDS
  log="$dir/$suite.log"
  if (cd tests && with_test_environment "$build" "$wrapper" -m unittest "$suite") >"$log" 2>&1; then
    passed=$((passed + 1))
    state=passed
  else
    failed+=("$suite")
    state=FAILED
    tail -n 30 "$log" >&2
  fi
  ran=$(grep -o "^Ran [0-9]*" "$log" | awk '{print $2}')
  tests_run=$((tests_run + ${ran:-0}))
  say "$suite: $state, ${ran:-0} tests in $((SECONDS - started)) s"
done

# The fixed-seed fuzzing run: the module against the plain-Python peer, both on the emulated
# interpreter.
trials=${ARM64_FUZZ:-200}
started=$SECONDS
fuzz_log="$dir/fuzz.log"
if with_test_environment "$build" "$wrapper" tests/fuzz_differential.py --trials "$trials" --seeds 1 \
    --jobs 1 >"$fuzz_log" 2>&1; then
  fuzz_state=passed
else
  fuzz_state=FAILED
  failed+=(fuzz)
  tail -n 40 "$fuzz_log" >&2
fi
say "fuzz: $fuzz_state, $(grep -m1 -E '^[0-9]+ trials over seeds' "$fuzz_log" || echo "$trials trials") in $((SECONDS - started)) s"

say "CPython ${arm_version#* } on ${arm_version%% *}: suites passed $passed of ${#suites[@]} ($tests_run tests), fuzzing trials $trials ($fuzz_state)"
if [[ ${#failed[@]} -ne 0 ]]; then
  say "FAILED: ${failed[*]}"
  exit 1
fi
