#!/usr/bin/env bash
# Submission throughput of the web server: runs relaysvc in a fresh data root
# and wrk at concurrency 8 against the send interface (one recipient per
# request), then counts the message files in the queue. Every accepted
# submission must have produced exactly one file.
#
# Usage: bench/http/run_bench.sh [path/to/relaysvc] [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
relaysvc="$(realpath "${1:-$here/../../build/bin/relaysvc}")"
seconds="${2:-10}"
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }

home="$(mktemp -d)/"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf '[RELAYCFG]\r\nWebPort=%s\r\nSeparateUserQueues=No\r\nMaxQDirEntries=1000000\r\n' "$port" \
  > "$home/RELAYCFG.INI"
(cd "$home" && RELAY_HOME="$home" exec "$relaysvc" >/dev/null 2>&1) &
svc=$!
trap 'kill $svc 2>/dev/null || true; wait $svc 2>/dev/null || true; rm -rf "$home"' EXIT
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done

url="http://127.0.0.1:$port/?PhoneNumber=447700900123&Text=Benchmark%20message"
out=$(wrk -t 2 -c 8 -d "${seconds}s" --latency "$url")
echo "$out"
requests=$(echo "$out" | awk '/requests in/ {print $1}')
non2xx=$(echo "$out" | awk '/Non-2xx/ {print $NF}')
errors=$(echo "$out" | awk '/Socket errors/ {print}')
files=$(find "$home/Q" -type f -name '*.req' | wc -l)
rate=$(python3 -c "print(round($files / $seconds))")
echo "requests=$requests non2xx=${non2xx:-0} queue_files=$files"
[ -n "$errors" ] && echo "$errors"
echo "accepted submissions per second (files written / duration): $rate"
