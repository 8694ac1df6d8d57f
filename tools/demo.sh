#!/usr/bin/env bash
# Demo: sets up what it needs, builds if needed, then runs the render service, a simulated
# drive and the viewer for a bounded time, stops them all and reports what ran and where the
# map picture is.
#
#   bash tools/demo.sh [--duration SECONDS] [--out DIR] [--screenshots DIR]
#
# PYTHON=/path/to/python3.12 picks the interpreter; BUILD_DIR the build tree (default build/).
# The live map view is served too (MAP_PORT, default 8765); --screenshots saves pictures of it.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/_env.sh"

DURATION=20
OUT=""
SHOTS=""
# Checks that option $2 has a value, $3, that is not another option; else says it needs $1.
value_of() {
  [ $# -ge 3 ] && [ -n "$3" ] && [ "${3#-}" = "$3" ] && return 0
  echo "demo: $2 needs $1 (try --help)" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case "$1" in
    -d|--duration) value_of "a number of seconds" "$@"; DURATION=$2; DURATION_SET=$DURATION; shift 2 ;;
    --duration=*) DURATION=${1#*=}; DURATION_SET=$DURATION; shift ;;
    -o|--out) value_of "a directory" "$@"; OUT=$2; shift 2 ;;
    --out=*) OUT=${1#*=}; shift ;;
    --screenshots) value_of "a directory" "$@"; SHOTS=$2; shift 2 ;;
    -h|--help) sed -n '2,8p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $1 (try --help)" >&2; exit 2 ;;
  esac
done
# Screenshots want the whole drive, up to parking at the destination.
[ -z "$SHOTS" ] || [ -n "${DURATION_SET:-}" ] || DURATION=45
case "$DURATION" in ''|*[!0-9]*) echo "--duration takes whole seconds, got '$DURATION'" >&2; exit 2 ;; esac
[ "$DURATION" -ge 3 ] || { echo "--duration must be at least 3 seconds" >&2; exit 2; }

PY=$(find_python)
OUT=${OUT:-$BUILD_DIR/demo}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

echo "== demo: interpreter $PY"
bash "$REPO_DIR/scripts/ensure_packages.sh" demo

echo "== demo: building in $BUILD_DIR"
: >"$OUT/build.log"
build_module "$BUILD_DIR" "$PY" >>"$OUT/build.log" 2>&1 || { tail -n 30 "$OUT/build.log"; echo "build failed; see $OUT/build.log" >&2; exit 1; }
export_pythonpath

# A private settings store and endpoint directory, so the demo touches nothing of the user's.
RUN_DIR=$(mktemp -d /tmp/tarrowind-demo.XXXXXX)
export CORVANE_PARAMS_DIR=$RUN_DIR/params CORVANE_MSG_DIR=$RUN_DIR/msg
rm -f "$OUT/service.stats.json" "$OUT/viewer.stats.json"

SERVICE_ARGS=(--build-dir "$BUILD_DIR" --stats-file "$OUT/service.stats.json" --supervise)

PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$RUN_DIR"
}
trap cleanup EXIT
trap 'echo; echo "== demo: interrupted"; exit 130' INT TERM

# Wait for a process to end, at most $2 seconds; then kill it.
stop() {
  local pid=$1 limit=$2 i=0
  kill -TERM "$pid" 2>/dev/null || return 0
  while kill -0 "$pid" 2>/dev/null && [ $i -lt $((limit * 10)) ]; do sleep 0.1; i=$((i + 1)); done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

if [ -e "$OUT/nav_view.png" ] || [ -e "$OUT/service.log" ]; then
  echo "== demo: replacing the pictures and logs of the previous run in $OUT"
fi
echo "== demo: starting viewer, render service and drive for ${DURATION}s (logs in $OUT)"
"$PY" "$REPO_DIR/tools/viewer.py" --out "$OUT" --stats-file "$OUT/viewer.stats.json" >"$OUT/viewer.log" 2>&1 &
VIEWER=$!; PIDS+=("$VIEWER")
"$PY" "$REPO_DIR/tools/tarrowind_service.py" "${SERVICE_ARGS[@]}" >"$OUT/service.log" 2>&1 &
SERVICE=$!; PIDS+=("$SERVICE")
"$PY" "$REPO_DIR/tools/drive_sim.py" --params-dir "$CORVANE_PARAMS_DIR" >"$OUT/drive.log" 2>&1 &
DRIVE=$!; PIDS+=("$DRIVE")

# ---- Live map view: the map server, and with --screenshots a browser taking pictures of it.
map_view_start() {
  local port=${MAP_PORT:-8765} i
  [ -z "$SHOTS" ] || { mkdir -p "$SHOTS"; SHOTS=$(cd "$SHOTS" && pwd); }
  for _ in 1 2; do
    # The log exists before the server runs: it is read below while the server may not have
    # opened it yet.
    : >"$OUT/map.log"
    "$PY" "$REPO_DIR/tools/mapserver.py" --port "$port" >>"$OUT/map.log" 2>&1 &
    MAP=$!; PIDS+=("$MAP")
    MAP_URL=""
    for ((i = 0; i < 50; i++)); do
      MAP_URL=$(sed -n 's/^map: live map view at //p' "$OUT/map.log" 2>/dev/null || true)
      [ -n "$MAP_URL" ] || ! kill -0 "$MAP" 2>/dev/null || { sleep 0.1; continue; }
      break
    done
    [ -n "$MAP_URL" ] && break
    port=0  # the usual port is taken: any free one
  done
  if [ -z "$MAP_URL" ]; then echo "== demo: the map server did not start; see $OUT/map.log" >&2; return; fi
  echo "== demo: live map view at $MAP_URL  (open it in a browser)"
  if [ -n "$SHOTS" ]; then
    "$PY" "$REPO_DIR/tools/map_screenshots.py" --url "$MAP_URL" --out "$SHOTS" --duration "$DURATION" >"$OUT/screenshots.log" 2>&1 &
    SHOOTER=$!; PIDS+=("$SHOOTER")
  fi
}
map_view_stop() {
  [ -z "${SHOOTER:-}" ] || stop "$SHOOTER" 15
  [ -z "${MAP:-}" ] || stop "$MAP" 5
  if [ -n "$SHOTS" ]; then
    echo "== demo: screenshots of the live map view in $SHOTS"
    sed 's/^screenshots: /  /' "$OUT/screenshots.log" 2>/dev/null || true
  fi
}
map_view_start
# ---- end of the live map view's start

for ((t = 1; t <= DURATION; t++)); do
  sleep 1
  for pid in "$SERVICE" "$DRIVE" "$VIEWER"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "== demo: a process ended early; its log:" >&2
      for log in service drive viewer; do echo "--- $log.log" >&2; tail -n 20 "$OUT/$log.log" >&2; done
      exit 1
    fi
  done
  states=$(grep -c '^#' "$OUT/viewer.log" 2>/dev/null || true)
  drive=$(grep '^drive t=' "$OUT/drive.log" 2>/dev/null | tail -n 1 | sed 's/^drive //' || true)
  latest=$(grep '^#' "$OUT/viewer.log" 2>/dev/null | tail -n 1 | sed -E 's/^# *[0-9]+ t= *[0-9.]+s  //' || true)
  printf '[%3ds/%ds] render states: %4s | %s\n' "$t" "$DURATION" "${states:-0}" "${drive:-starting}"
  [ -n "$latest" ] && printf '            %s\n' "$latest"
done

echo "== demo: stopping"
map_view_stop
stop "$DRIVE" 5
stop "$SERVICE" 5
stop "$VIEWER" 60
PIDS=()

if [ ! -f "$OUT/service.stats.json" ]; then
  echo "the service left no figures; its log:" >&2
  tail -n 30 "$OUT/service.log" >&2
  exit 1
fi

"$PY" "$REPO_DIR/tools/demo_report.py" "$OUT"
echo "== demo: logs: $OUT/service.log $OUT/drive.log $OUT/viewer.log $OUT/map.log"
