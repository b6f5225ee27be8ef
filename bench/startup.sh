#!/usr/bin/env bash
# Start-up time: from starting build/Pellium to its first frame on screen
# (the first buffer swap, noted by a preloaded library), over several runs,
# for a plain run, one with ORVANE_NO_HDR=1 and a developer run with the
# simulated HDR monitor. For each kind it also says whether the usage report
# of the run got the monitors' facts (its displays' "hdr" filled in).
# Usage: bench/startup.sh [BUILD_DIR] [RUNS]   (defaults: build, 5)
# PELLIUM_PROGRAMS names the program files to time instead of
# BUILD_DIR/Pellium, separated by blanks (an older build copied beside it,
# to compare): their runs take turns, so that a machine whose load changes
# weighs on each alike.
# Without a display and sound server of its own it starts private ones
# (scripts/lib/with-services under dbus-run-session).
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs="${2:-5}"
. "$root/bench/support/program.sh"
bench_services "${BASH_SOURCE[0]}" "$build" "$runs"

work=$(mktemp -d "${TMPDIR:-/tmp}/pellium-startup.XXXXXX")
app=""
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null && wait "$app" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cc -shared -fPIC -O2 -o "$work/first_frame.so" "$root/bench/support/first_frame.c" -ldl || exit 1

# One run of the program $1: prints the seconds to the first frame and
# whether the usage report has the monitors' facts ("facts" or "no-facts").
one_run() {
  local run="$work/run.$RANDOM"
  bench_profile "$run"
  local t0 t1
  t0=$(date +%s.%N)
  APPDATA="$run/appdata" XDG_RUNTIME_DIR="$run/runtime" ORVANE_USAGE_OFF=1 \
    PELLIUM_FIRST_FRAME_FILE="$run/first" LD_PRELOAD="$work/first_frame.so" \
    "$1" >"$run/log" 2>&1 &
  app=$!
  for _ in $(seq 400); do
    [ -s "$run/first" ] && break
    kill -0 "$app" 2>/dev/null || break
    sleep 0.05
  done
  if [ ! -s "$run/first" ]; then
    echo "no-frame"
    kill "$app" 2>/dev/null; wait "$app" 2>/dev/null; app=""
    return
  fi
  t1=$(cat "$run/first")
  # The facts thread ends within seconds; the report is written at the next
  # tick after that.
  local facts="no-facts" usage="$run/appdata/Orvane/profile/usage.json"
  for _ in $(seq 40); do
    if [ -s "$usage" ] && grep -q '"hdr": *\(true\|false\)' "$usage"; then facts="facts"; break; fi
    sleep 0.25
  done
  kill "$app" 2>/dev/null; wait "$app" 2>/dev/null; app=""
  echo "$(echo "$t1 - $t0" | bc -l) $facts"
}

read -r -a programs <<<"${PELLIUM_PROGRAMS:-$build/Pellium}"

kind() {
  local name="$1"
  shift
  local -A times=() facts=()
  local p t f
  for _ in $(seq "$runs"); do
    for p in "${programs[@]}"; do
      read -r t f < <(export "$@"; one_run "$p")
      times[$p]="${times[$p]:-} $t"
      facts[$p]="${facts[$p]:-} $f"
    done
  done
  for p in "${programs[@]}"; do
    echo "$name, $p"
    echo "  first frame (s):${times[$p]}"
    echo "  median $(printf '%s\n' ${times[$p]} | sort -g | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}') s;" \
      "usage report:${facts[$p]}"
  done
}

kind "plain" ORVANE_NO_HDR=
kind "ORVANE_NO_HDR=1" ORVANE_NO_HDR=1
kind "simulated HDR monitor" ORVANE_DEV=1 ORVANE_DEV_HDR=1
