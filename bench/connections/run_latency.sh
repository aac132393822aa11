#!/usr/bin/env bash
# Delay from the HTTP answer of a submission to its submit_sm at the SMSC,
# at RATE submissions per second (default 500) for COUNT submissions
# (default 5000), one SMPP connection (WindowSize=WINDOW, default 10) to a
# minimal SMSC that answers at once. Prints p50, p99 and the maximum; fails
# when a submission never reaches the SMSC.
#
# Usage: [RATE=500] [COUNT=5000] [WINDOW=10] bench/connections/run_latency.sh [build dir]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:-$here/../../build}")"
relaysvc="$build/bin/relaysvc"
[ -x "$relaysvc" ] || { echo "no $relaysvc"; exit 1; }
source "$here/../lib.sh"

work="$(mktemp -d)"
home="$work/relay/"
mkdir -p "$home"
pids=()
trap 'kill ${pids[*]:-} 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

python3 "$here/answer_latency.py" smsc "$work/port" "$work/arrivals" &
smsc_pid=$!
pids+=("$smsc_pid")
wait_for 10 test -s "$work/port" || { echo "the SMSC did not start"; exit 1; }
smsc_port=$(cat "$work/port")
web=$(free_port)
{
  relay_settings "$web"
  printf 'SMPPNoDelay=Yes\r\nModem1=SMPP - 127.0.0.1:%s\r\n\r\n[SMPP - 127.0.0.1:%s]\r\nWindowSize=%s\r\n' \
    "$smsc_port" "$smsc_port" "${WINDOW:-10}"
} > "$home/RELAYCFG.INI"
start_relaysvc "$relaysvc" "$home" "$work/relaysvc.out"
pids+=("$relaysvc_pid")
wait_for_web "$web" || { echo "relaysvc did not start"; exit 1; }
url="http://127.0.0.1:$web/?PhoneNumber=447700900123"
# Warm-up until the link is bound: one message must get through first.
python3 "$here/answer_latency.py" client "$url" 10 1 "$work/warm" 1000000000
sleep 2
python3 "$here/answer_latency.py" client "$url" "${RATE:-500}" "${COUNT:-5000}" "$work/answers"
sent() { [ "$(find "$home/Q" -type f -iname '*.req' | wc -l)" -eq 0 ]; }
wait_for 20 sent || true
kill -TERM "$smsc_pid"; wait "$smsc_pid" || true
python3 "$here/answer_latency.py" report "$work/answers" "$work/arrivals"
