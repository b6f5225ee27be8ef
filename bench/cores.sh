#!/usr/bin/env bash
# The whole program's processor use while it shows a song: starts
# build/Pellium at its default window (listening to the default output,
# where a synthetic song plays in a loop: a bass line, a chord, a melody
# and hi-hat noise, each with its own beat), lets it settle for WARM
# seconds, then counts over SECONDS seconds the processor time of all its
# threads (user and system, /proc/PID/stat) and the frames it put on screen
# (its buffer swaps, counted by a preloaded library), and prints
#   cores  processor seconds over wall seconds;
#   fps    frames on screen per second;
#   ms_per_frame  processor milliseconds a frame.
# Usage: bench/cores.sh [BUILD_DIR] [RUNS] [SECONDS]   (defaults: build, 3, 10)
# PELLIUM_PROGRAMS names the program files to measure instead of
# BUILD_DIR/Pellium, separated by blanks (an older build copied beside it,
# to compare): their runs take turns, so that a machine whose load changes
# weighs on each alike. SONG names a sound file to play instead of the
# synthetic one, SONG=none plays nothing (the program open between songs);
# WARM the settling seconds (default 3). The program's
# environment (ORVANE_DEV, ORVANE_DEV_HDR, LP_NUM_THREADS) passes through.
# Without a display and sound server of its own it starts private ones
# (scripts/lib/with-services under dbus-run-session).
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs="${2:-3}"
seconds="${3:-10}"
warm="${WARM:-3}"
. "$root/bench/support/program.sh"
bench_services "${BASH_SOURCE[0]}" "$build" "$runs" "$seconds"

work=$(mktemp -d "${TMPDIR:-/tmp}/pellium-cores.XXXXXX")
pids=()
app=""
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null && wait "$app" 2>/dev/null
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null
    wait "${pids[i]}" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
cc -shared -fPIC -O2 -o "$work/frames.so" "$root/bench/support/first_frame.c" -ldl || exit 1

song="${SONG:-}"
if [ -z "$song" ]; then
  song="$work/song.wav"
  # 8 s at 120 beats a minute: the bass on every beat, the chord swelling
  # over two beats, a melody of four notes, noise on the off-beats (the
  # commas of the expression escaped for the filter graph).
  ffmpeg -v error -nostdin -f lavfi -i "aevalsrc=\
0.30*sin(2*PI*55*t)*exp(-6*mod(t\,0.5))\
+0.08*(sin(2*PI*220*t)+sin(2*PI*277.2*t)+sin(2*PI*329.6*t))*(0.5+0.5*sin(PI*t))\
+0.10*sin(2*PI*(440+220*floor(mod(2*t\,4)))*t)*exp(-3*mod(t\,0.5))\
+0.06*(random(0)-0.5)*exp(-20*mod(t+0.25\,0.5)):s=48000:d=8" -ac 2 "$song" || exit 1
fi
sink=$(pactl get-default-sink)
if [ "$song" != none ]; then
  ( while paplay --device="$sink" "$song"; do :; done ) &
  pids+=($!)
fi

hz=$(getconf CLK_TCK)
# Processor ticks of every thread of process $1 (user and system).
ticks() { sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | awk '{print $12 + $13}'; }

# One run of the program $1: prints "cores fps ms_per_frame", or "failed - -".
one_run() {
  local run="$work/run.$RANDOM"
  bench_profile "$run"
  APPDATA="$run/appdata" XDG_RUNTIME_DIR="$run/runtime" ORVANE_USAGE_OFF=1 \
    PELLIUM_SWAP_FILE="$run/swaps" LD_PRELOAD="$work/frames.so" \
    "$1" >"$run/log" 2>&1 &
  app=$!
  for _ in $(seq 400); do
    [ -s "$run/swaps" ] && break
    kill -0 "$app" 2>/dev/null || break
    sleep 0.05
  done
  sleep "$warm"
  local f0 s0 f1 s1 c0 c1 w0 w1
  read -r f0 s0 <"$run/swaps" 2>/dev/null
  c0=$(ticks "$app")
  w0=$(date +%s.%N)
  sleep "$seconds"
  c1=$(ticks "$app")
  w1=$(date +%s.%N)
  read -r f1 s1 <"$run/swaps" 2>/dev/null
  if [ -z "${c1:-}" ] || [ -z "${f1:-}" ] || [ -z "${f0:-}" ]; then
    echo "failed - -"
    tail -3 "$run/log" >&2
  else
    awk -v c="$((c1 - c0))" -v hz="$hz" -v w="$(echo "$w1 - $w0" | bc -l)" \
      -v f="$((f1 - f0))" -v s="$(echo "$s1 - $s0" | bc -l)" \
      'BEGIN { fps = (s > 0) ? f / s : 0; ms = (fps > 0) ? 1000 * c / hz / w / fps : 0
             printf "%.3f %.1f %.2f\n", c / hz / w, fps, ms }'
  fi
  kill "$app" 2>/dev/null; wait "$app" 2>/dev/null; app=""
}

read -r -a programs <<<"${PELLIUM_PROGRAMS:-$build/Pellium}"
declare -A results=()
for _ in $(seq "$runs"); do
  for p in "${programs[@]}"; do
    results[$p]="${results[$p]:-}|$(one_run "$p")"
  done
done
# The median of column $1 of the runs on standard input.
median() { cut -d' ' -f"$1" | sort -g | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }
for p in "${programs[@]}"; do
  echo "$p"
  echo "  cores fps ms_per_frame, per run:${results[$p]//|/; }"
  ok=$(printf '%s\n' ${results[$p]//|/ } | paste -d' ' - - - | grep -v failed)
  [ -n "$ok" ] || continue
  echo "  median: $(median 1 <<<"$ok") cores at $(median 2 <<<"$ok") fps, $(median 3 <<<"$ok") processor-ms a frame"
done
