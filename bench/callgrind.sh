#!/usr/bin/env bash
# Instructions per cycle under callgrind, native and peer, zero-cost host: the instruction count
# of a run of CYCLES cycles minus that of a run of 0 cycles (both after the same warm-up and
# with a fixed hash seed), divided by CYCLES. Instruction counts stay put on a noisy machine.
#
#   bash bench/callgrind.sh              idle and publish, route of ROUTE points (default 1000)
#   bash bench/callgrind.sh --profile    also: where a native idle cycle's instructions go
#
# CYCLES (default 2000), ROUTE, PYTHON and BUILD_DIR may be set in the environment. Assumes the
# module is built (bench/run.sh builds it).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/_env.sh
python=$(find_python)
export_pythonpath
export PYTHONHASHSEED=0 PYTHONDONTWRITEBYTECODE=1
cycles="${CYCLES:-2000}"
route="${ROUTE:-1000}"
profile=0
[[ "${1:-}" == "--profile" ]] && profile=1
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

count() {  # count FILE IMPL CASE N: total instructions of one run
  valgrind --tool=callgrind --callgrind-out-file="$1" \
    "$python" bench/cycles.py --impl "$2" --case "$3" --route "$route" --cycles "$4" \
    >/dev/null 2>"$1.log" || { cat "$1.log" >&2; exit 1; }
  sed -n 's/^summary: //p' "$1"
}

echo "callgrind: instructions per step, $cycles cycles minus 0 cycles, route of $route points"
printf '%-8s %-7s %14s\n' case impl instr/step
for case in idle publish; do
  declare -A per=()
  for impl in native peer; do
    base=$(count "$out/$impl-$case-0" "$impl" "$case" 0)
    full=$(count "$out/$impl-$case-n" "$impl" "$case" "$cycles")
    per[$impl]=$(( (full - base) / cycles ))
    printf '%-8s %-7s %14d\n' "$case" "$impl" "${per[$impl]}"
  done
  awk -v n="${per[native]}" -v p="${per[peer]}" -v c="$case" \
    'BEGIN { printf "%-8s %-7s %14.2f\n", c, "ratio", p / n }'
  unset per
done

if (( profile )); then
  # Only what runs inside the native step (the call into it from the interpreter excluded).
  file="$out/profile"
  valgrind --tool=callgrind --callgrind-out-file="$file" --toggle-collect='tarrowind::step(*' \
    "$python" bench/cycles.py --impl native --case idle --route "$route" --cycles "$cycles" \
    >/dev/null 2>"$file.log" || { cat "$file.log" >&2; exit 1; }
  total=$(sed -n 's/^summary: //p' "$file")
  echo
  echo "native idle step: $(( total / cycles )) instructions per step inside step()"
  echo "top functions by inclusive instructions (per step = Ir / $cycles):"
  callgrind_annotate --inclusive=yes --threshold=100 "$file" 2>/dev/null \
    | awk -v n="$cycles" '
        /^-+$/ { sep++ ; next }
        sep >= 3 && $1 ~ /^[0-9,]+$/ {
          ir = $1; gsub(",", "", ir); $1 = ""; $2 = ""
          if (shown++ < 40) printf "%10d  %s\n", ir / n, substr($0, 3)
        }'
fi
