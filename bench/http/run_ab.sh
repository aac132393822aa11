#!/usr/bin/env bash
# Submissions per second over HTTP with ApacheBench at concurrency 8: once
# with a new connection per request (`ab -c 8`) and once with kept
# connections (`ab -k -c 8`), REQUESTS submissions each, one recipient per
# request, against relaysvc in a fresh data root. Fails unless every request
# was answered 200 and left exactly one message file.
#
# Installs apache2-utils (ab) with apt-get when missing.
# Usage: bench/http/run_ab.sh [build dir of relaysvc] [requests]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:-$here/../../build}")"
requests="${2:-20000}"
relaysvc="$build/bin/relaysvc"
[ -x "$relaysvc" ] || { echo "no $relaysvc"; exit 1; }
command -v ab >/dev/null || apt-get install -y apache2-utils >/dev/null

source "$here/../lib.sh"

serve_web "$relaysvc"

url="http://127.0.0.1:$port/?PhoneNumber=447700900123&Text=Benchmark%20message"
total=0
for mode in "" "-k"; do
  out=$(ab -q -n "$requests" -c 8 $mode "$url" 2>&1) || { echo "$out"; exit 1; }
  rate=$(echo "$out" | awk '/Requests per second/ {print $4}')
  failed=$(echo "$out" | awk '/Non-2xx responses|Failed requests/ {s += $NF} END {print s + 0}')
  kept=$(echo "$out" | awk '/Keep-Alive requests/ {print $3}')
  echo "ab -c 8 ${mode:-   }: ${rate} requests/s  (failed or non-2xx: $failed, kept-alive: ${kept:-0})"
  [ "$failed" = 0 ] || { echo "FAILED: $failed answers were not 200" >&2; exit 1; }
  total=$((total + requests))
done
files=$(find "$home/Q" -type f -iname '*.req' | wc -l)
[ "$files" -eq "$total" ] || { echo "FAILED: $files message files for $total requests" >&2; exit 1; }
echo "message files: $files for $total requests"
