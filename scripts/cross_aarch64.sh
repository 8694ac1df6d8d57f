#!/usr/bin/env bash
# Cross-compiles the module for 64-bit Arm Linux (the target device) with Debian's
# g++-aarch64-linux-gnu, against this machine's Python headers (3.12, or 3.13 with PYTHON=),
# warnings as errors, and checks that the result is an aarch64 ELF shared object exporting only PyInit_tarrowind.
#
#   CROSS_BUILD_DIR  build tree (default: build-aarch64; configured afresh every run)
#   PYTHON           the interpreter (3.12 or 3.13) whose headers are used
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/_env.sh
python=$(find_python)
build_dir="${CROSS_BUILD_DIR:-build-aarch64$(build_suffix "$python")}"
cross=aarch64-linux-gnu-

if ! command -v "${cross}g++" >/dev/null; then
  echo "cross_aarch64: ${cross}g++ not found (apt-get install g++-aarch64-linux-gnu)" >&2
  exit 1
fi
include=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
soabi=$("$python" -c 'import sys; print("cpython-%d%d-aarch64-linux-gnu" % sys.version_info[:2])')

# A toolchain cannot be changed in an existing cache.
rm -rf "$build_dir"
configure_log=$(mktemp)
trap 'rm -f "$configure_log"' EXIT
cmake -S . -B "$build_dir" \
  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-toolchain.cmake \
  -DPython_EXECUTABLE="$python" -DPython_INCLUDE_DIR="$include" -DPython_SOABI="$soabi" \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >"$configure_log" 2>&1 \
  || { cat "$configure_log" >&2; exit 1; }
cmake --build "$build_dir" -j "$JOBS"

mapfile -t built < <(find "$build_dir" -name '*.so' -type f | sort)
[[ ${#built[@]} -gt 0 ]] || { echo "cross_aarch64: nothing was built" >&2; exit 1; }
module=""
for so in "${built[@]}"; do
  header=$("${cross}readelf" -h "$so")
  grep -q "Class:[[:space:]]*ELF64" <<<"$header" || { echo "cross_aarch64: $so is not ELF64" >&2; exit 1; }
  grep -q "Machine:[[:space:]]*AArch64" <<<"$header" || { echo "cross_aarch64: $so is not AArch64" >&2; exit 1; }
  grep -q "Type:[[:space:]]*DYN" <<<"$header" || { echo "cross_aarch64: $so is not a shared object" >&2; exit 1; }
  echo "cross_aarch64: ELF64 AArch64 shared object: $so"
  case "$so" in */corvane_private/wayfold/tarrowind*.so) module=$so ;; esac
done
[[ -n "$module" ]] || { echo "cross_aarch64: the module was not built" >&2; exit 1; }

bash scripts/check_exports.sh "$module" "${cross}nm"

# The interpreter on the target would load an untagged name too, but an install, a wheel or a
# second interpreter's build beside it needs the tag.
if [[ "$(basename "$module")" != "tarrowind.$soabi.so" ]]; then
  echo "cross_aarch64: the module is $(basename "$module"), not tarrowind.$soabi.so" >&2
  exit 1
fi
echo "cross_aarch64: $module: aarch64 ELF, $(stat -c %s "$module") bytes, exports only PyInit_tarrowind; warnings as errors, clean"
