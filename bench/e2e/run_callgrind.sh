#!/usr/bin/env bash
# Instructions per message of relaysvc under callgrind: the end-to-end job of
# run_e2e.sh (MESSAGES HTTP submissions with `ab -c 8` into one SMPP link to
# bench/smpp_sink) with relaysvc run by `valgrind --tool=callgrind`. Counts
# instructions, so the figure does not depend on the load of the machine.
# Prints the whole process's instructions per message and those spent below
# the status store's writes (ApplyStatusChanges), counted from start-up to
# shutdown (start-up and the warm-up message are a few percent of a 1,000
# message job). Use a build with symbols (RelWithDebInfo). KEEP=1 keeps the
# callgrind output.
# Usage: bench/e2e/run_callgrind.sh [build dir of relaysvc] [messages] [build dir of smpp_sink]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:-$here/../../build}")"
messages="${2:-1000}"
source "$here/../lib.sh"
sink_build="$(realpath "${3:-$build}")"
find_binaries "$build" "$sink_build"
command -v valgrind >/dev/null || { echo "valgrind is missing"; exit 1; }
command -v ab >/dev/null || { echo "ab (apache2-utils) is missing"; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

sink_port=$(free_port)
"$sink" "$sink_port" "$((messages + 1))" 600 > "$work/sink" 2> "$work/sink.err" &
sink_pid=$!
pids+=("$sink_pid")
wait_for 5 grep -q listening "$work/sink.err"

home="$work/relay/"
mkdir -p "$home"
web=$(free_port)
{
  relay_settings "$web"
  printf 'SMPPNoDelay=Yes\r\nModem1=SMPP - 127.0.0.1:%s\r\n\r\n[SMPP - 127.0.0.1:%s]\r\nWindowSize=10\r\n' \
    "$sink_port" "$sink_port"
} > "$home/RELAYCFG.INI"
(cd "$home" && RELAY_HOME="$home" exec valgrind --tool=callgrind \
  --callgrind-out-file="$work/callgrind.out" "$relaysvc" > "$work/relaysvc.out" 2>&1) &
svc=$!
pids+=("$svc")
wait_for 120 curl -s -o /dev/null "http://127.0.0.1:$web/" || { tail "$work/relaysvc.out"; exit 1; }
url="http://127.0.0.1:$web/?PhoneNumber=447700900123&Text=Benchmark%20message"
wait_for 120 grep -q bound "$work/sink.err" || { echo "the link did not bind"; exit 1; }
curl -s -o /dev/null "$url"
wait_for 120 grep -q "first submit" "$work/sink.err" || { echo "the warm-up message did not arrive"; exit 1; }
ab -q -n "$messages" -c 8 "$url" > "$work/ab" 2>&1 || { cat "$work/ab"; exit 1; }
wait "$sink_pid" || { echo "the sink saw $(cat "$work/sink")"; exit 1; }
kill -TERM "$svc"
wait "$svc" || true
out="$work/callgrind.out"
[ -s "$out" ] || { echo "no callgrind output"; exit 1; }
callgrind_annotate --inclusive=yes "$out" > "$work/annotate" 2>/dev/null
total=$(awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1; exit}' "$work/annotate")
store=$(awk '/ApplyStatusChanges/ {gsub(",", "", $1); print $1; exit}' "$work/annotate")
python3 -c "
m = $messages
print('relaysvc %.0f instructions/message' % ($total / m))
print('status store writes %.0f instructions/message' % (${store:-0} / m))"
