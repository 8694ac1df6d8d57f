#!/usr/bin/env bash
# Instructions per cycle under callgrind, native and peer, zero-cost host: the instruction count
# of a run of CYCLES cycles minus that of a run of 0 cycles (both after the same warm-up and
# with a fixed hash seed), divided by CYCLES. Instruction counts stay put on a noisy machine.
#
#   bash bench/callgrind.sh              idle, publish with one reused message, and publish with
#                                        fresh messages, for each route size of ROUTES
#   bash bench/callgrind.sh --profile    also: where a native idle and a native fresh publishing
#                                        cycle's instructions go (route of PROFILE_ROUTE points)
#
# CYCLES (default 2000), ROUTES (default "0 100 1000 10000"), PROFILE_ROUTE (default 100),
# PYTHON and BUILD_DIR may be set in
# the environment. Assumes the module is built (bench/run.sh builds it). The valgrind runs go in
# parallel, JOBS (default 4) at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/_env.sh
python=$(find_python)
export_pythonpath
TARROWIND_BUILD_DIR="$(cd "$BUILD_DIR" && pwd)"
export TARROWIND_BUILD_DIR
export PYTHONHASHSEED=0 PYTHONDONTWRITEBYTECODE=1
cycles="${CYCLES:-2000}"
read -r -a routes <<<"${ROUTES:-0 100 1000 10000}"
profile=0
[[ "${1:-}" == "--profile" ]] && profile=1
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Rows of the table: NAME CASE MESSAGES. An idle cycle makes no message.
rows=("idle idle reused" "publish publish reused" "publish-fresh publish fresh")

run() {  # run NAME IMPL ROW ROUTE N [valgrind options...]: one callgrind run into $out/NAME
  local name=$1 impl=$2 row=$3 route=$4 n=$5 case messages
  shift 5
  read -r _ case messages <<<"$row"
  valgrind --tool=callgrind --callgrind-out-file="$out/$name" "$@" \
    "$python" bench/cycles.py --impl "$impl" --case "$case" --messages "$messages" \
    --route "$route" --cycles "$n" \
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
  'pyglue::round_to_value(*'
)

jobs_max="${JOBS:-4}"
pids=()
throttle() {  # waits until fewer than JOBS runs are going
  while (( $(jobs -rp | wc -l) >= jobs_max )); do wait -n || true; done
}
for row in "${rows[@]}"; do
  name=${row%% *}
  for route in "${routes[@]}"; do
    for impl in native peer; do
      throttle; run "$impl-$name-$route-0" "$impl" "$row" "$route" 0 & pids+=($!)
      throttle; run "$impl-$name-$route-n" "$impl" "$row" "$route" "$cycles" & pids+=($!)
    done
  done
done
profile_route=${PROFILE_ROUTE:-100}
if (( profile )); then
  for i in "${!own_functions[@]}"; do
    throttle
    run "own-$i" native "${rows[0]}" "$profile_route" "$cycles" \
      --toggle-collect="${own_functions[$i]}" & pids+=($!)
  done
  throttle
  run "own-fresh" native "${rows[2]}" "$profile_route" "$cycles" \
    --toggle-collect="${own_functions[0]}" & pids+=($!)
fi
for pid in "${pids[@]}"; do wait "$pid"; done

echo "callgrind: instructions per step, $cycles cycles minus 0 cycles"
printf '%-14s %7s %12s %12s %12s\n' case route native peer native/peer
for row in "${rows[@]}"; do
  name=${row%% *}
  for route in "${routes[@]}"; do
    native=$(( ($(total "native-$name-$route-n") - $(total "native-$name-$route-0")) / cycles ))
    peer=$(( ($(total "peer-$name-$route-n") - $(total "peer-$name-$route-0")) / cycles ))
    awk -v c="$name" -v r="$route" -v n="$native" -v p="$peer" \
      'BEGIN { printf "%-14s %7d %12d %12d %12.3f\n", c, r, n, p, n / p }'
  done
done

if (( profile )); then
  echo
  echo "native idle cycle, route of $profile_route points: inclusive instructions per step of"
  echo "the module's own functions (measured inside each function alone; step() excludes the"
  echo "interpreter's call into it)"
  for i in "${!own_functions[@]}"; do
    printf '  %7d  %s\n' $(( $(total "own-$i") / cycles )) "${own_functions[$i]%(*}"
  done
  echo
  echo "native idle cycle, inside step(): functions by self cost"
  "$python" bench/cg_top.py "$out/own-0" "$cycles" 25
  echo
  echo "native publishing cycle with fresh messages, route of $profile_route points, inside"
  echo "step(): functions by self cost"
  "$python" bench/cg_top.py "$out/own-fresh" "$cycles" 30
fi
