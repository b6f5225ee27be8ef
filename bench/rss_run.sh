#!/usr/bin/env bash
# Memory over a long run: starts build/Pellium (listening to the default
# output, where a tone plays in a loop), samples its resident memory every
# 10 s for MINUTES minutes, prints the samples and the growth after the
# first minute, then ends it. The growth is that of the anonymous part
# (RssAnon: the heap and the other memory the program made), which the
# system cannot take back while the program runs on a machine without swap;
# the whole (VmRSS) also holds pages of the program's files, which a
# machine short of memory drops and reads again. The window asks for the monitors' facts once a
# second all along, so a query that kept anything would show as a slope.
# Usage: bench/rss_run.sh [BUILD_DIR] [MINUTES]   (defaults: build, 10)
# PELLIUM_PROGRAM names another program file to run instead of
# BUILD_DIR/Pellium; the program's environment (ORVANE_DEV, ORVANE_DEV_HDR)
# passes through. Without a display and sound server of its own it starts
# private ones (scripts/lib/with-services under dbus-run-session).
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
minutes="${2:-10}"
. "$root/bench/support/program.sh"
bench_services "${BASH_SOURCE[0]}" "$build" "$minutes"

work=$(mktemp -d "${TMPDIR:-/tmp}/pellium-rss.XXXXXX")
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null
    wait "${pids[i]}" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

bench_profile "$work"
sink=$(pactl get-default-sink)
ffmpeg -v error -f lavfi -i "sine=frequency=440:duration=5" -ac 2 "$work/tone.wav" || exit 1
( while paplay --device="$sink" "$work/tone.wav"; do :; done ) &
pids+=($!)

APPDATA="$work/appdata" XDG_RUNTIME_DIR="$work/runtime" ORVANE_USAGE_OFF=1 \
  "${PELLIUM_PROGRAM:-$build/Pellium}" >"$work/log" 2>&1 &
app=$!
pids+=($app)

# "VmRSS RssAnon" in kB.
rss_kb() { awk '/^VmRSS:/ {r=$2} /^RssAnon:/ {a=$2} END {if (r != "") print r, a}' "/proc/$app/status" 2>/dev/null; }
samples=$((minutes * 6))
at_minute=""
echo "seconds rss_kb anon_kb"
for ((i = 0; i <= samples; i++)); do
  read -r kb anon < <(rss_kb)
  [ -n "${anon:-}" ] || { echo "the program ended early:"; tail -5 "$work/log"; exit 1; }
  echo "$((i * 10)) $kb $anon"
  [ "$i" -eq 6 ] && at_minute="$anon"
  last="$anon"
  [ "$i" -lt "$samples" ] && sleep 10
done
echo "anonymous memory after the first minute: ${at_minute} kB; at the end: ${last} kB; growth $((last - at_minute)) kB"
