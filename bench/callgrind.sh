#!/usr/bin/env bash
# Instructions per cycle under callgrind, native and peer, zero-cost host: the instruction count
# of a run of CYCLES cycles minus that of a run of 0 cycles (both after the same warm-up and
# with a fixed hash seed), divided by CYCLES. Instruction counts stay put on a noisy machine.
#
#   bash bench/callgrind.sh              idle and publish, route of ROUTE points (default 1000)
#   bash bench/callgrind.sh --profile    also: where a native idle cycle's instructions go
#
# CYCLES (default 2000), ROUTE, PYTHON and BUILD_DIR may be set in the environment. Assumes the
# module is built (bench/run.sh builds it). The valgrind runs go in parallel, JOBS (default 4)
# at a time.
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

run() {  # run NAME IMPL CASE N [valgrind options...]: one callgrind run into $out/NAME
  local name=$1 impl=$2 case=$3 n=$4
  shift 4
  valgrind --tool=callgrind --callgrind-out-file="$out/$name" "$@" \
    "$python" bench/cycles.py --impl "$impl" --case "$case" --route "$route" --cycles "$n" \
    >/dev/null 2>"$out/$name.log" || { echo "failed: $name" >&2; cat "$out/$name.log" >&2; return 1; }
}

total() { sed -n 's/^summary: //p' "$out/$1"; }

# Own functions of the native cycle whose inclusive cost is measured alone (one run each, since
# nested toggles would switch collection off).
own_functions=(
  'tarrowind::step(*'
  'tarrowind::refresh_debug_flags(*'
  'tarrowind::refresh_render_payload(*'
  'tarrowind::render_enabled(*'
  'tarrowind::feature_enabled(*'
  'tarrowind::should_publish(*'
  'tarrowind::*payload_float(*'
  'pyglue::round_to(*'
)

jobs_max="${JOBS:-4}"
pids=()
throttle() {  # waits until fewer than JOBS runs are going
  while (( $(jobs -rp | wc -l) >= jobs_max )); do wait -n || true; done
}
for case in idle publish; do
  for impl in native peer; do
    throttle; run "$impl-$case-0" "$impl" "$case" 0 & pids+=($!)
    throttle; run "$impl-$case-n" "$impl" "$case" "$cycles" & pids+=($!)
  done
done
if (( profile )); then
  for i in "${!own_functions[@]}"; do
    throttle
    run "own-$i" native idle "$cycles" --toggle-collect="${own_functions[$i]}" & pids+=($!)
  done
fi
for pid in "${pids[@]}"; do wait "$pid"; done

echo "callgrind: instructions per step, $cycles cycles minus 0 cycles, route of $route points"
printf '%-8s %12s %12s %12s\n' case native peer peer/native
for case in idle publish; do
  native=$(( ($(total "native-$case-n") - $(total "native-$case-0")) / cycles ))
  peer=$(( ($(total "peer-$case-n") - $(total "peer-$case-0")) / cycles ))
  awk -v c="$case" -v n="$native" -v p="$peer" \
    'BEGIN { printf "%-8s %12d %12d %12.2f\n", c, n, p, p / n }'
done

if (( profile )); then
  echo
  echo "native idle cycle: inclusive instructions per step of the module's own functions"
  echo "(measured inside each function alone; step() excludes the interpreter's call into it)"
  for i in "${!own_functions[@]}"; do
    printf '  %7d  %s\n' $(( $(total "own-$i") / cycles )) "${own_functions[$i]%(*}"
  done
  echo
  echo "native idle cycle, inside step(): functions by self cost"
  "$python" bench/cg_top.py "$out/own-0" "$cycles" 25
fi
