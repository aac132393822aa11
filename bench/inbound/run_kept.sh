#!/usr/bin/env bash
# Inbound processing with many kept copies: relaysvc (no 2-way commands, so
# every message ends as a kept ".SMS" copy) starts in a data root whose
# SMS-IN/ already holds KEPT kept copies (default 100,000) where the earlier
# layout left them, among the new files. Once it is idle, 10,000 new inbound
# files are dropped into SMS-IN/; the script prints relaysvc's CPU time per
# message and the time until all were taken.
#
# Usage: [KEPT=100000] bench/inbound/run_kept.sh [build dir]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:-$here/../../build}")"
relaysvc="$build/bin/relaysvc"
[ -x "$relaysvc" ] || { echo "no $relaysvc"; exit 1; }
source "$here/../lib.sh"
source "$here/../lib_cpu.sh"
hz=$(getconf CLK_TCK)
messages=10000

work="$(mktemp -d)"
home="$work/relay/"
mkdir -p "$home/SMS-IN"
trap 'kill ${svc:-} 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
python3 - "$home/SMS-IN" "${KEPT:-100000}" <<'PY'
import os, sys
for i in range(int(sys.argv[2])):
    with open(os.path.join(sys.argv[1], "K%07X.SMS" % i), "w") as f:
        f.write("[SMS-IN]\r\nSender=447700900001\r\nPhoneNumber=1234\r\nData=kept %d\r\n" % i)
PY
web=$(free_port)
relay_settings "$web" > "$home/RELAYCFG.INI"
start_relaysvc "$relaysvc" "$home" "$work/relaysvc.out"
svc=$relaysvc_pid
wait_for_web "$web" || { echo "relaysvc did not start"; exit 1; }
# A version that keeps its copies elsewhere moves the old ones at start;
# the job starts once that is over.
sleep 5
settled() {
  local c
  c=$(count_files "$home/SMS-IN" '\.SMS$')
  [ "$c" -eq 0 ] || [ "$c" -eq "${KEPT:-100000}" ]
}
wait_for 300 settled || { echo "kept copies still moving"; exit 1; }
sleep 2
t0=$(cpu_ticks "$svc")
start=$(date +%s.%N)
publish_files "$home/SMS-IN" "$messages" "[SMS-IN]"
all_taken() { [ "$(count_files "$home/SMS-IN" '\.IN$')" -eq 0 ]; }
wait_for 600 all_taken || { echo "not all taken"; exit 1; }
t1=$(cpu_ticks "$svc")
end=$(date +%s.%N)
python3 -c "print('%d messages with ${KEPT:-100000} kept copies: %.0f us CPU per message, %.1f s in all' % (
    $messages, ($t1 - $t0) * 1e6 / $hz / $messages, $end - $start))"
echo "kept copies: $(count_files "$home/SMS-IN" '\.SMS$') in SMS-IN/, $(count_files "$home/SMS-IN/KEPT" '\.SMS$') in SMS-IN/KEPT/"
