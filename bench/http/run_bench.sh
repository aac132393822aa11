#!/usr/bin/env bash
# Submission throughput of the web server: runs relaysvc in a fresh data root
# and wrk at concurrency 8 against the send interface (one recipient per
# request), then counts the message files in the queue. Every accepted
# submission must have produced exactly one file: the script fails unless
# the files match the service's own count and wrk's successful answers.
#
# Usage: bench/http/run_bench.sh [path/to/relaysvc] [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
relaysvc="$(realpath "${1:-$here/../../build/bin/relaysvc}")"
seconds="${2:-10}"
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }

source "$here/../lib.sh"

serve_web "$relaysvc"

url="http://127.0.0.1:$port/?PhoneNumber=447700900123&Text=Benchmark%20message"
connections=8
out=$(wrk -t 2 -c "$connections" -d "${seconds}s" --latency "$url")
echo "$out"
requests=$(echo "$out" | awk '/requests in/ {print $1}')
non2xx=$(echo "$out" | awk '/Non-2xx/ {print $NF}')
errors=$(echo "$out" | awk '/Socket errors/ {print}')
# A clean stop writes the service's own count of accepted submissions
# (STATS/SMSSUBMIT-<year>.CTR, 366 little-endian 32-bit day counters).
kill -TERM $svc
wait $svc || true
counted=$(python3 -c '
import glob, struct, sys
total = 0
for path in glob.glob(sys.argv[1] + "STATS/SMSSUBMIT-*.CTR"):
    data = open(path, "rb").read()
    total += sum(struct.unpack("<%dI" % (len(data) // 4), data[: len(data) // 4 * 4]))
print(total)' "$home")
files=$(find "$home/Q" -type f -name '*.req' | wc -l)
answered=$((requests - ${non2xx:-0}))
rate=$(python3 -c "print(round($files / $seconds))")
echo "requests=$requests non2xx=${non2xx:-0} answered_ok=$answered counted_by_service=$counted queue_files=$files"
[ -n "$errors" ] && echo "$errors"
echo "accepted submissions per second (files written / duration): $rate"
# One file per accepted submission: exactly as many files as the service
# counted, and as many as wrk saw answered with success, plus at most one
# per connection for submissions in flight when wrk stopped reading.
if [ "$files" -ne "$counted" ] || [ "$files" -lt "$answered" ] ||
   [ "$files" -gt $((answered + connections)) ]; then
  echo "FAILED: $files queue files for $answered answered and $counted counted submissions" >&2
  exit 1
fi
echo "queue files match the accepted submissions"
