#!/usr/bin/env bash
# Builds the module for 64-bit Arm and runs its in-process suites on Debian's arm64 CPythons under
# user-mode emulation (qemu-aarch64-static): Debian 13's 3.13 and the development release's
# (sid's) 3.14. Then, for each, `pip wheel .` cross-builds a wheel, which the Arm interpreter's own
# pip installs, offline, and the load suite runs against the installed module alone. It prints
# the counts. The suites are those that test the module itself (load, function type, rounding,
# the signature and pacing tables, the cycle tables against the recording host, construction,
# settings inputs) and a fixed-seed run of the differential fuzzer; none that times services,
# since emulation runs Python about a hundred times slower.
#
# Each Debian root is made once with debootstrap (first stage only, the packages unpacked with
# dpkg-deb -x) and kept; only a complete one is kept (it is made beside and moved in place). The
# module is built with cmake/aarch64-toolchain.cmake against the root's headers, with a build
# machine's CPython of the same version where there is one, otherwise the emulated one, and runs
# through a wrapper that starts the root's interpreter under qemu with argv[0] set to the
# wrapper, so that sys.executable is the wrapper and subprocesses run emulated as well. When
# Debian's mirror cannot be reached to make a root, the script says so and skips that
# interpreter (status 0 when nothing else failed).
#
#   ARM64_DIR      roots, build trees and wrappers (default: build-arm64; the roots are kept there)
#   ARM64_MIRROR   Debian mirror (default: http://deb.debian.org/debian)
#   ARM64_PYTHONS  the interpreters (default: 3.13 3.14)
#   ARM64_FUZZ     fuzzing trials, seed 1 (default: 200)
#   ARM64_SUITES   the suites to run (default: the list below)
#   ARM64_WHEEL    0 leaves out the wheel and its install (default: 1)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
. tools/_env.sh

dir=$(mkdir -p "${ARM64_DIR:-build-arm64}" && cd "${ARM64_DIR:-build-arm64}" && pwd)
mirror=${ARM64_MIRROR:-http://deb.debian.org/debian}
read -r -a pythons <<<"${ARM64_PYTHONS:-3.13 3.14}"
suites=(test_module_load test_function_type test_rounding test_render_decisions test_render_cycle
  test_construction test_settings_inputs)
[[ -z "${ARM64_SUITES:-}" ]] || read -ra suites <<<"$ARM64_SUITES"
# The Debian release whose arm64 interpreter each version is.
declare -A release=([3.13]=trixie [3.14]=sid)

say() { echo "arm64_emulated: $*"; }

for tool in qemu-aarch64-static debootstrap dpkg-deb aarch64-linux-gnu-g++ aarch64-linux-gnu-nm; do
  if ! command -v "$tool" >/dev/null; then
    say "$tool not found (apt-get install qemu-user-static debootstrap g++-aarch64-linux-gnu)" >&2
    exit 1
  fi
done
for version in "${pythons[@]}"; do
  [[ -n "${release[$version]:-}" ]] || { say "no Debian arm64 root for CPython $version (${!release[*]})" >&2; exit 2; }
done

# Makes the arm64 root $1 of release $2 with interpreter $3 and its pip, once.
make_root() {
  local root=$1 suite=$2 version=$3 probe
  if [[ -x "$root/usr/bin/python$version" && -f "$root/usr/include/python$version/Python.h" &&
        -f "$root/usr/lib/python3/dist-packages/pip/__init__.py" ]]; then
    return 0
  fi
  probe=$(command -v python3 || find_python) || return 1
  if ! timeout 30 "$probe" -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=20).read(1)' \
      "$mirror/dists/$suite/Release" 2>/dev/null; then
    say "SKIPPED: Debian's mirror $mirror cannot be reached for $suite, and there is no complete arm64 root in $root yet"
    return 3
  fi
  say "making the Debian $suite arm64 root in $root (once, a few minutes)"
  local making=$SECONDS
  rm -rf "$root.partial"
  if ! debootstrap --arch=arm64 --foreign --variant=minbase \
      --include="python$version,libpython$version-dev,python3-pip" \
      "$suite" "$root.partial" "$mirror" >"$dir/debootstrap-$suite.log" 2>&1; then
    tail -n 20 "$dir/debootstrap-$suite.log" >&2
    say "debootstrap failed (log: $dir/debootstrap-$suite.log)" >&2
    return 1
  fi
  local deb
  for deb in "$root.partial"/var/cache/apt/archives/*.deb; do
    dpkg-deb -x "$deb" "$root.partial" || { say "cannot unpack $deb" >&2; return 1; }
  done
  rm -rf "$root"
  mv "$root.partial" "$root"
  say "made the root in $((SECONDS - making)) s"
}

# Runs the suites, the fuzzing run, the wheel and its install for CPython $1; its figures go
# to the summary.
failed=()
summaries=()
run_interpreter() {
  local version=$1 suite=${release[$1]}
  local root=$dir/debian-$suite-arm64 build=$dir/module-$version wrapper=$dir/python$version
  local logs=$dir/logs-$version tag=${version/./}
  local soabi=cpython-$tag-aarch64-linux-gnu
  make_root "$root" "$suite" "$version"
  case $? in
    0) ;;
    3) summaries+=("CPython $version: SKIPPED (no mirror for a first root)"); return 0 ;;
    *) failed+=("root-$version"); return 1 ;;
  esac
  mkdir -p "$logs"

  # qemu looks a path up in the root first and takes the machine's own when the root has none,
  # so bytecode that the interpreter wrote for a root's module could land in a folder of the
  # machine's: the emulated interpreter writes none.
  cat >"$wrapper" <<EOF
#!/bin/sh
# The root's CPython $version under emulation, calling itself by this script's name.
PYTHONDONTWRITEBYTECODE=1 exec qemu-aarch64-static -L "$root" -0 "\$0" "$root/usr/bin/python$version" "\$@"
EOF
  chmod +x "$wrapper"
  # Debian compiles a package's Python files when it configures it, which never happens to an
  # unpacked root: compiled once here, by the root's own paths on this machine (which qemu leaves
  # as they are), so that no emulated start compiles the standard library and pip afresh.
  local stamp=$root/var/cache/bytecode-compiled lib
  if [[ ! -f "$stamp" ]]; then
    local compiling=$SECONDS
    say "compiling the Python files of $root (once)"
    for lib in "/usr/lib/python$version" /usr/lib/python3/dist-packages; do
      "$wrapper" -m compileall -q -j0 -d "$lib" "$root$lib" >>"$logs/compileall.log" 2>&1 ||
        say "some files of $lib did not compile (log: $logs/compileall.log); they are compiled on each import"
    done
    touch "$stamp"
    say "compiled in $((SECONDS - compiling)) s"
  fi
  local arm_version
  arm_version=$("$wrapper" -c 'import platform, sys; print(platform.machine(), sys.version.split()[0])') || {
    say "the emulated CPython $version does not start" >&2
    failed+=("start-$version")
    return 1
  }
  say "emulated interpreter: $arm_version"
  local builder
  builder=$(find_python "$version" 2>/dev/null) || builder=$wrapper
  local cross_args=(-DCMAKE_TOOLCHAIN_FILE="$REPO_DIR/cmake/aarch64-toolchain.cmake"
    -DPython_INCLUDE_DIR="$root/usr/include/python$version" -DPython_SOABI="$soabi")

  # A toolchain cannot be changed in an existing cache: the tree is configured afresh.
  rm -rf "$build"
  if ! cmake -S . -B "$build" "${cross_args[@]}" -DPython_EXECUTABLE="$builder" \
      -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >"$logs/configure.log" 2>&1; then
    cat "$logs/configure.log" >&2
    failed+=("build-$version")
    return 1
  fi
  cmake --build "$build" -j "$JOBS" >"$logs/build.log" 2>&1 || {
    cat "$logs/build.log" >&2
    failed+=("build-$version")
    return 1
  }
  local module
  module=$(module_path "$build") || { say "the module was not built" >&2; failed+=("build-$version"); return 1; }
  if [[ "$(basename "$module")" != "tarrowind.$soabi.so" ]]; then
    say "the module is $(basename "$module"), not tarrowind.$soabi.so" >&2
    failed+=("name-$version")
  fi
  bash scripts/check_exports.sh "$module" aarch64-linux-gnu-nm || failed+=("exports-$version")

  # Suites shorten their longest loops under emulation.
  export TARROWIND_EMULATED=1
  local passed=0 tests_run=0 started log ran state name
  for name in "${suites[@]}"; do
    started=$SECONDS
    log="$logs/$name.log"
    if (cd tests && with_test_environment "$build" "$wrapper" -m unittest "$name") >"$log" 2>&1; then
      passed=$((passed + 1))
      state=passed
    else
      failed+=("$name-$version")
      state=FAILED
      tail -n 30 "$log" >&2
    fi
    ran=$(grep -o "^Ran [0-9]*" "$log" | awk '{print $2}')
    tests_run=$((tests_run + ${ran:-0}))
    say "$version $name: $state, ${ran:-0} tests in $((SECONDS - started)) s"
  done

  # The fixed-seed fuzzing run: the module against the plain-Python peer, both on the emulated
  # interpreter.
  local trials=${ARM64_FUZZ:-200} fuzz_state
  started=$SECONDS
  if with_test_environment "$build" "$wrapper" checks/fuzz_differential.py --trials "$trials" --seeds 1 \
      --jobs 1 >"$logs/fuzz.log" 2>&1; then
    fuzz_state=passed
  else
    fuzz_state=FAILED
    failed+=("fuzz-$version")
    tail -n 40 "$logs/fuzz.log" >&2
  fi
  say "$version fuzz: $fuzz_state, $(grep -m1 -E '^[0-9]+ trials over seeds' "$logs/fuzz.log" || echo "$trials trials") in $((SECONDS - started)) s"
  local line="CPython ${arm_version#* } on ${arm_version%% *}: suites passed $passed of ${#suites[@]} ($tests_run tests), fuzzing trials $trials ($fuzz_state)"

  if [[ "${ARM64_WHEEL:-1}" != 0 ]]; then
    started=$SECONDS
    if wheel_and_install "$version" "$wrapper" "$builder" "$build" "$logs" "${cross_args[@]}"; then
      line+=", wheel ${wheel_name#tarrowind-*-} installed by its pip: load suite passed on the install ($((SECONDS - started)) s)"
    else
      failed+=("wheel-$version")
      line+=", wheel: FAILED"
    fi
  fi
  summaries+=("$line")
}

# `pip wheel .` for the Arm CPython $1 (wrapper $2) driven by interpreter $3 in the module's
# build tree $4, which it reuses (logs in $5, the cross build's CMake arguments after), the
# wheel's tag checked; the Arm interpreter's own pip installs it into a folder of its own,
# offline, and the load suite runs against that install (no build tree, no stand-in host on the
# path). Sets wheel_name.
wheel_and_install() {
  local version=$1 wrapper=$2 builder=$3 build=$4 logs=$5
  shift 5
  local tag=cp${version/./} wheels=$logs/wheels site=$logs/site
  local pip=(-m pip --disable-pip-version-check --no-cache-dir)
  rm -rf "$wheels" "$site"
  if ! CMAKE_ARGS="$(printf '%q ' "$@")" PIP_NO_INDEX=1 \
      "$builder" "${pip[@]}" wheel --no-deps --config-settings=build-dir="$build" -w "$wheels" . \
      >"$logs/wheel.log" 2>&1; then
    tail -n 40 "$logs/wheel.log" >&2
    say "pip wheel failed (log: $logs/wheel.log)" >&2
    return 1
  fi
  local built=("$wheels"/*.whl)
  wheel_name=$(basename "${built[0]}")
  if [[ ${#built[@]} -ne 1 || ! "$wheel_name" =~ ^tarrowind-[0-9.]+-$tag-$tag-linux_aarch64\.whl$ ]]; then
    say "pip wheel gave ${built[*]##*/}, not one tarrowind-*-$tag-$tag-linux_aarch64.whl" >&2
    return 1
  fi
  if ! PIP_NO_INDEX=1 "$wrapper" "${pip[@]}" install --no-deps --target "$site" "${built[0]}" \
      >"$logs/install.log" 2>&1; then
    tail -n 40 "$logs/install.log" >&2
    say "the Arm pip did not install $wheel_name (log: $logs/install.log)" >&2
    return 1
  fi
  local installed=(env PYTHONDONTWRITEBYTECODE=1
    PYTHONPATH="$site:$REPO_DIR:$REPO_DIR/tests:$REPO_DIR/tests/support")
  local file
  file=$("${installed[@]}" "$wrapper" -c 'from corvane_private.wayfold import tarrowind; print(tarrowind.__file__)' 2>&1)
  if [[ "$file" != "$site/corvane_private/wayfold/tarrowind.cpython-${version/./}-aarch64-linux-gnu.so" ]]; then
    say "the installed module does not import from $site: $file" >&2
    return 1
  fi
  if ! (cd tests && "${installed[@]}" "$wrapper" -m unittest test_module_load) >"$logs/installed_load.log" 2>&1; then
    tail -n 30 "$logs/installed_load.log" >&2
    return 1
  fi
  say "$version wheel: $wheel_name, installed by the Arm pip, imports from $site, load suite passed ($(grep -o "^Ran [0-9]*" "$logs/installed_load.log" | awk '{print $2}') tests)"
}

for version in "${pythons[@]}"; do
  run_interpreter "$version"
done
for line in "${summaries[@]}"; do say "$line"; done
if [[ ${#failed[@]} -ne 0 ]]; then
  say "FAILED: ${failed[*]}"
  exit 1
fi
