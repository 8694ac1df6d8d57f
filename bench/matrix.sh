#!/usr/bin/env bash
# The benchmark matrix, on every interpreter the module is built for: callgrind instructions and
# times per step, idle and publishing with each message shape of the zero-cost host, routes of
# 0, 100 and 1,000 points, with the look-up cache and without it (a second build tree,
# -DTARROWIND_LOOKUP_CACHE=OFF), against the plain-Python peer on the same interpreter; on 3.14
# also against the peer compiled by Cython and by mypyc. Builds what it needs, then prints one
# table per interpreter and whether the goals are met (bench/matrix.py says how it counts).
#
#   bash bench/matrix.sh [--short]
#
# MATRIX_PYTHONS  the interpreters (default: "3.12 3.13 sid-3.13 sid-3.14 sid-3.15"): a version
#                 is found as tools/_env.sh finds it (build trees build, build-313, ... and
#                 the same with -nocache); sid-3.X runs in the Debian sid root of
#                 scripts/sid_interpreters.sh (SID_DIR there; trees build-sid/build-31X and
#                 build-sid/build-31X-nocache), skipped when that script is not there
# MATRIX_ALTERNATIVES  where the compiled peers are added (default: sid-3.14)
# CYCLES, JOBS    cycles per callgrind run (default 1000), parallel valgrind runs (default 4)
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/_env.sh
export JOBS=${JOBS_MATRIX:-${JOBS:-4}}
short=()
[[ "${1:-}" == "--short" ]] && short=(--short)

# Inside one interpreter's environment (PYTHON and BUILD_DIR given): build both trees, run.
if [[ "${1:-}" == "--inside" ]]; then
  label=$2 out=$3 alternatives=$4
  shift 4
  python=$(find_python)
  build_module "$BUILD_DIR" "$python" >/dev/null
  build_module "$BUILD_DIR-nocache" "$python" -DTARROWIND_LOOKUP_CACHE=OFF >/dev/null
  extra=()
  [[ "$alternatives" == 1 ]] && extra=(--alternatives)
  exec "$python" bench/matrix.py run --label "$label" --on "$BUILD_DIR" \
    --off "$BUILD_DIR-nocache" --out "$out" --cycles "${CYCLES:-1000}" "${extra[@]}" "$@"
fi

results=$REPO_DIR/build-matrix
mkdir -p "$results"
read -r -a pythons <<<"${MATRIX_PYTHONS:-3.12 3.13 sid-3.13 sid-3.14 sid-3.15}"
read -r -a with_alternatives <<<"${MATRIX_ALTERNATIVES:-sid-3.14}"
files=()
for target in "${pythons[@]}"; do
  alternatives=0
  for name in "${with_alternatives[@]}"; do [[ "$name" == "$target" ]] && alternatives=1; done
  out=$results/$target.json
  rm -f "$out"
  case "$target" in
    sid-*)
      version=${target#sid-}
      if [[ ! -f scripts/sid_interpreters.sh ]]; then
        echo "matrix: $target skipped: no scripts/sid_interpreters.sh" >&2
        continue
      fi
      bash scripts/sid_interpreters.sh --python "$version" --run \
        bash bench/matrix.sh --inside "Debian sid" "$out" "$alternatives" "${short[@]}" || {
        echo "matrix: $target failed" >&2
        continue
      }
      ;;
    *)
      python=$(find_python "$target")
      tree=$REPO_DIR/build$(build_suffix "$python")
      PYTHON=$python BUILD_DIR=$tree bash bench/matrix.sh --inside "pyenv" "$out" \
        "$alternatives" "${short[@]}"
      ;;
  esac
  [[ -f "$out" ]] && files+=("$out")
done
((${#files[@]})) || { echo "matrix: no interpreter ran" >&2; exit 1; }
exec "$(find_python)" bench/matrix.py print "${files[@]}"
