#!/usr/bin/env bash
# Queue drain: MESSAGES message files are queued through the web port of a
# relaysvc with no connection, the service is stopped, then started again with
# one SMPP connection (WindowSize=10) to the C++ SMSC sink (bench/smpp_sink).
# Prints the time from the first to the last submit_sm the sink saw, the
# drained messages per second, and the time from the start of the service.
#
# Installs apache2-utils (ab) with apt-get when missing.
# Usage: bench/e2e/run_drain.sh [build dir of relaysvc] [messages] [build dir of smpp_sink]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:-$here/../../build}")"
messages="${2:-20000}"
sink_build="$(realpath "${3:-$build}")"
source "$here/../lib.sh"
find_binaries "$build" "$sink_build"
command -v ab >/dev/null || apt-get install -y apache2-utils >/dev/null

work="$(mktemp -d)"
home="$work/relay/"
mkdir -p "$home"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT
start() {
  start_relaysvc "$relaysvc" "$home" "$work/relaysvc.out"
  svc=$relaysvc_pid
  pids+=("$svc")
}

web=$(free_port)
settings() { relay_settings "$web"; printf 'SMPPNoDelay=Yes\r\n'; }
settings > "$home/RELAYCFG.INI"
start
wait_for_web "$web" || { echo "relaysvc did not start"; exit 1; }
ab -q -k -n "$messages" -c 8 \
  "http://127.0.0.1:$web/?PhoneNumber=447700900123&Text=Benchmark%20message" > "$work/ab" 2>&1 ||
  { cat "$work/ab"; exit 1; }
kill -TERM "$svc"
wait "$svc" || true
queued=$(find "$home/Q" -type f -iname '*.req' | wc -l)
[ "$queued" -eq "$messages" ] || { echo "FAILED: $queued files queued for $messages requests"; exit 1; }

sink_port=$(free_port)
"$sink" "$sink_port" "$messages" 300 > "$work/sink" 2> "$work/sink.err" &
sink_pid=$!
pids+=("$sink_pid")
wait_for 5 grep -q listening "$work/sink.err"
{
  settings
  printf 'Modem1=SMPP - 127.0.0.1:%s\r\n\r\n[SMPP - 127.0.0.1:%s]\r\nWindowSize=10\r\n' \
    "$sink_port" "$sink_port"
} > "$home/RELAYCFG.INI"
start=$(date +%s%N)
start
wait "$sink_pid" || { echo "FAILED: the sink saw $(cat "$work/sink")"; exit 1; }
first=$(sed -n 's/.*first_ns=\([0-9]*\).*/\1/p' "$work/sink")
last=$(sed -n 's/.*last_ns=\([0-9]*\).*/\1/p' "$work/sink")
python3 -c "
n, first, last, start = $messages, $first, $last, $start
print('drained %d files in %.3f s (first to last submit_sm): %.0f messages/s; %.3f s from the start of relaysvc'
      % (n, (last - first) / 1e9, n / ((last - first) / 1e9), (last - start) / 1e9))"
