#!/usr/bin/env bash
# The outbound queue when its folders have grown: relaysvc with one SMPP
# connection (WindowSize=10) to a minimal SMSC, in three data roots:
#   plain      an empty queue
#   subqueues  10,000 empty sub-queue folders under Q/ (left by as many
#              accounts with SeparateUserQueues=Yes), last changed a minute ago
#   drained    a Q/ that held 100,000 files, all gone again, so that the
#              folder itself is large
# For each it prints relaysvc's CPU share while idle (10 s, measured 12 s
# after start-up, past the 10 seconds after which empty folders may go) and
# its CPU time per message for a job of 5,000 queue files dropped into Q/.
#
# Usage: bench/queue/run_queue_dirs.sh [build dir] [scenario...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:-$here/../../build}")"
shift $(( $# > 0 ? 1 : 0 ))
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(plain subqueues drained)
relaysvc="$build/bin/relaysvc"
[ -x "$relaysvc" ] || { echo "no $relaysvc"; exit 1; }
source "$here/../lib.sh"
source "$here/../lib_cpu.sh"
hz=$(getconf CLK_TCK)
messages=5000

run() {
  local scenario=$1 work home smsc svc web
  work="$(mktemp -d)"
  home="$work/relay/"
  mkdir -p "$home/Q"
  trap 'kill ${svc:-} ${smsc:-} 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' RETURN
  python3 "$here/../connections/answer_latency.py" smsc "$work/port" "$work/arrivals" &
  smsc=$!
  wait_for 10 test -s "$work/port" || { echo "the SMSC did not start"; exit 1; }
  case $scenario in
    subqueues)
      (cd "$home/Q" && seq -f 'user%05g' 10000 | xargs mkdir && seq -f 'user%05g' 10000 |
        xargs touch -d '1 minute ago') ;;
    drained)
      publish_files "$home/Q" 100000 "[SMS]"
      find "$home/Q" -type f -delete
      touch -d '1 hour ago' "$home/Q" ;;
  esac
  local before_bytes
  before_bytes=$(stat -c %s "$home/Q")
  web=$(free_port)
  {
    relay_settings "$web"
    printf 'Modem1=SMPP - 127.0.0.1:%s\r\n\r\n[SMPP - 127.0.0.1:%s]\r\nWindowSize=10\r\n' \
      "$(cat "$work/port")" "$(cat "$work/port")"
  } > "$home/RELAYCFG.INI"
  start_relaysvc "$relaysvc" "$home" "$work/relaysvc.out"
  svc=$relaysvc_pid
  wait_for_web "$web" || { echo "relaysvc did not start"; exit 1; }
  sleep 12
  local t0 t1
  t0=$(cpu_ticks "$svc"); sleep 10; t1=$(cpu_ticks "$svc")
  local idle
  idle=$(python3 -c "print('%.1f' % (($t1 - $t0) * 100 / $hz / 10))")
  t0=$(cpu_ticks "$svc")
  publish_files "$home/Q" "$messages" "[SMS]"
  drained() { [ "$(count_files "$home/Q" '\.REQ$')" -eq 0 ]; }
  wait_for 300 drained || { echo "job not drained"; exit 1; }
  t1=$(cpu_ticks "$svc")
  local per_message
  per_message=$(python3 -c "print('%.0f' % (($t1 - $t0) * 1e6 / $hz / $messages))")
  echo "$scenario: Q/ $before_bytes bytes at start, $(stat -c %s "$home/Q") after;" \
    "$(find "$home/Q" -mindepth 1 -type d | wc -l) folders left; idle CPU $idle%;" \
    "$per_message us CPU per message ($messages messages)"
}

for s in "${scenarios[@]}"; do run "$s"; done
