#!/usr/bin/env bash
# Start-up time: from starting build/Pellium to its first frame on screen
# (the first buffer swap, noted by a preloaded library), over several runs,
# for a plain run, one with ORVANE_NO_HDR=1 and a developer run with the
# simulated HDR monitor. For each kind it also says whether the usage report
# of the run got the monitors' facts (its displays' "hdr" filled in).
# Usage: bench/startup.sh [BUILD_DIR] [RUNS]   (defaults: build, 5)
# PELLIUM_PROGRAM names another program file to time instead of
# BUILD_DIR/Pellium (an older build beside it, to compare).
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

# One run: prints the seconds to the first frame and whether the usage
# report has the monitors' facts ("facts" or "no-facts").
one_run() {
  local run="$work/run.$RANDOM"
  bench_profile "$run"
  local t0 t1
  t0=$(date +%s.%N)
  APPDATA="$run/appdata" XDG_RUNTIME_DIR="$run/runtime" ORVANE_USAGE_OFF=1 \
    PELLIUM_FIRST_FRAME_FILE="$run/first" LD_PRELOAD="$work/first_frame.so" \
    "${PELLIUM_PROGRAM:-$build/Pellium}" >"$run/log" 2>&1 &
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

kind() {
  local name="$1"
  shift
  local times=() facts=""
  for _ in $(seq "$runs"); do
    read -r t f < <(export "$@"; one_run)
    times+=("$t")
    facts="$facts $f"
  done
  printf '%-28s first frame (s): %s\n' "$name" "${times[*]}"
  printf '%-28s median %s s; usage report:%s\n' "" \
    "$(printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}')" "$facts"
}

kind "plain" ORVANE_NO_HDR=
kind "ORVANE_NO_HDR=1" ORVANE_NO_HDR=1
kind "simulated HDR monitor" ORVANE_DEV=1 ORVANE_DEV_HDR=1
