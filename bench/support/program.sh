# Sourced by the bench scripts that run the program itself (startup.sh,
# rss_run.sh).

# bench_services SCRIPT ARGS...: runs SCRIPT again with ARGS on a private X
# display and sound server (scripts/lib/with-services under
# dbus-run-session), unless it already runs on them; then returns.
bench_services() {
  [ -n "${PELLIUM_BENCH_SERVICES:-}" ] && return
  export PELLIUM_BENCH_SERVICES=1
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  exec dbus-run-session -- bash "$root/scripts/lib/with-services" bash "$@"
}

# bench_profile DIR: DIR/appdata gets settings that listen to the default
# output, DIR/runtime is a runtime folder of its own (so that a copy of the
# program running elsewhere is not asked to come back instead).
bench_profile() {
  mkdir -p "$1/appdata/Pellium Zuve v3.2.0" "$1/runtime"
  chmod 700 "$1/runtime"
  printf '{"source": ["device", "{0.0.0.00000000}.%s"], "passthrough": "off"}\n' "$(pactl get-default-sink)" \
    >"$1/appdata/Pellium Zuve v3.2.0/settings.json"
}
