#!/usr/bin/env bash
# End to end against Kannel: the same job run against Kannel (bearerbox +
# smsbox, sendsms interface, one SMPP link with max-pending-submits 10) and
# against relaysvc (send interface, one SMPP connection with WindowSize=10):
# MESSAGES submissions over HTTP with `ab -c 8`, delivered to the C++ SMSC
# sink (bench/smpp_sink). Each time runs from the first request to the last
# submit_sm the sink saw. Prints both times, both HTTP rates and the ratio
# Kannel / relaysvc (above 1: relaysvc is faster), and for each gateway the
# CPU time (user + system) its processes spent per message, bearerbox and
# smsbox for Kannel, relaysvc for us, counted from just before the first
# request to the last submit_sm, with the ratio of the two. Each time comes with the
# share of the machine's CPU time that was idle, or stolen by the host of a
# virtual machine, while ab ran: a job held back by scheduling or by a busy
# host shows there rather than in its own figures.
#
# Each gateway first sends one warm-up message through the bound link and the
# clock starts only once the sink has seen it: a gateway's first message after
# start-up can wait on start-up work (Kannel's first one takes about a second
# here), which is not what the job measures.
#
# Installs kannel and apache2-utils (ab) with apt-get when missing.
# KANNEL_STORE=1 runs bearerbox with a message store (see below).
# Every file of the job (the data root of relaysvc among them) goes under
# $TMPDIR (default /tmp): TMPDIR=/mnt/x measures with the file system there.
# Usage: [RUNS=n] bench/e2e/run_e2e.sh [build dir of relaysvc] [messages] [build dir of smpp_sink]
# With RUNS above 1 the whole job runs that many times (fresh gateways each
# time) and the medians follow.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ "${RUNS:-1}" -gt 1 ]; then
  for _ in $(seq "$RUNS"); do RUNS=1 "$0" "$@"; done | tee /dev/stderr | python3 -c '
import statistics, sys
times, cpu = {}, {}
for line in sys.stdin:
    words = line.split()
    if len(words) >= 3 and words[2] == "s":
        times.setdefault(words[0], []).append(float(words[1]))
    if len(words) >= 4 and words[1] == "cpu" and words[3] == "us/message":
        cpu.setdefault(words[0], []).append(float(words[2]))
k, r = times.get("kannel", []), times.get("relaysvc", [])
if not k or len(k) != len(r):
    sys.exit("some runs failed")
med = statistics.median
print("median of %d runs: kannel %.3f s, relaysvc %.3f s, ratio %.2f" % (
    len(k), med(k), med(r), med(a / b for a, b in zip(k, r))))
kc, rc = cpu.get("kannel", []), cpu.get("relaysvc", [])
if kc and len(kc) == len(rc):
    print("median cpu: kannel %.1f us/message, relaysvc %.1f us/message, ratio %.2f" % (
        med(kc), med(rc), med(a / b for a, b in zip(kc, rc))))'
  exit
fi
build="$(realpath "${1:-$here/../../build}")"
messages="${2:-5000}"
sink_build="$(realpath "${3:-$build}")"
source "$here/../lib.sh"
source "$here/../lib_cpu.sh"
find_binaries "$build" "$sink_build"

missing=()
command -v bearerbox >/dev/null || [ -x /usr/sbin/bearerbox ] || missing+=(kannel)
command -v ab >/dev/null || missing+=(apache2-utils)
if [ ${#missing[@]} -gt 0 ]; then
  apt-get install -y "${missing[@]}" >/dev/null || { apt-get update >/dev/null && apt-get install -y "${missing[@]}" >/dev/null; }
fi
export PATH="$PATH:/usr/sbin"

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "$1"; for f in "$work"/*.out "$work"/*.log; do [ -f "$f" ] && { echo "== $f"; grep -m3 -E "PANIC|ERROR" "$f" || tail -3 "$f"; }; done; exit 1; }

now_ns() { date +%s%N; }
# The machine's idle, stolen (taken by the host of a virtual machine) and total
# CPU time so far, in clock ticks over all processors. A slow run on a busy or
# shared machine shows as more of either.
machine_ticks() { awk '/^cpu / {t = 0; for (i = 2; i <= 9; i++) t += $i; print $5 + $6, $9, t}' /proc/stat; }

# gateway_ticks PID...: the user + system clock ticks the gateway's processes
# have used so far, added up.
gateway_ticks() {
  local p sum=0
  for p in "$@"; do sum=$((sum + $(cpu_ticks "$p"))); done
  echo "$sum"
}

# start_sink NAME: starts the SMSC sink for NAME's job (before its gateway).
start_sink() {
  sink_port=$(free_port)
  "$sink" "$sink_port" "$((messages + 1))" 120 > "$work/$1.sink" 2> "$work/$1.sink.err" &
  sink_pid=$!
  pids+=("$sink_pid")
  wait_for 5 grep -q listening "$work/$1.sink.err"
}
# run_job NAME URL PID...: sends the warm-up message, submits with ab and
# prints "NAME seconds rate idle stolen", then "NAME cpu MICROS us/message"
# for the gateway processes PID...; the CPU micros go to NAME.cpu too.
run_job() {
  local name="$1" url="$2"
  shift 2
  wait_for 30 grep -q bound "$work/$name.sink.err" || { echo "$name: the link did not bind"; return 1; }
  curl -s -o /dev/null "$url" || { echo "$name: the warm-up request failed"; return 1; }
  wait_for 30 grep -q "first submit" "$work/$name.sink.err" || { echo "$name: the warm-up message did not arrive"; return 1; }
  local start idle0 steal0 total0 idle1 steal1 total1 gw0 gw1
  read -r idle0 steal0 total0 < <(machine_ticks)
  gw0=$(gateway_ticks "$@")
  start=$(now_ns)
  ab -q -n "$messages" -c 8 "$url" > "$work/$name.ab" 2>&1 || { cat "$work/$name.ab"; return 1; }
  # Taken before the sink has ended: the CPU shares cover the submissions.
  read -r idle1 steal1 total1 < <(machine_ticks)
  wait "$sink_pid" || { echo "$name: the sink saw $(cat "$work/$name.sink")"; return 1; }
  # The sink has seen the last submit_sm: the gateway's work on the job is done.
  gw1=$(gateway_ticks "$@")
  local last rate failed
  last=$(sed -n 's/.*last_ns=\([0-9]*\).*/\1/p' "$work/$name.sink")
  rate=$(awk '/Requests per second/ {print $4}' "$work/$name.ab")
  failed=$(awk '/Non-2xx responses|Failed requests/ {s += $NF} END {print s + 0}' "$work/$name.ab")
  [ "$failed" = 0 ] || echo "$name: $failed failed or non-2xx answers"
  python3 -c "
span = max($total1 - $total0, 1)
print('$name %.3f s  http %s req/s  idle %d%%  stolen %d%%' % (($last - $start) / 1e9, '$rate',
      round(100 * ($idle1 - $idle0) / span), round(100 * ($steal1 - $steal0) / span)))"
  echo "$(( last - start ))" > "$work/$name.ns"
  local hz
  hz=$(getconf CLK_TCK)
  python3 -c "print('$name cpu %.1f us/message' % (($gw1 - $gw0) * 1e6 / $hz / $messages))" |
    tee "$work/$name.cpu"
}

# ---- Kannel ----
start_sink kannel
admin=$(free_port); boxport=$(free_port); sendsms=$(free_port)
# KANNEL_STORE=1 gives bearerbox its message store, so that Kannel too keeps
# every accepted message on disk (as relaysvc always does); the default runs
# it without one, its fastest form.
store=""
[ -n "${KANNEL_STORE:-}" ] && store="store-type = file
store-location = \"$work/kannel.store\""
cat > "$work/kannel.conf" <<CONF
group = core
admin-port = $admin
admin-password = bench
smsbox-port = $boxport
log-file = "$work/bearerbox.log"
log-level = 4
box-allow-ip = 127.0.0.1
$store

group = smsc
smsc = smpp
smsc-id = sink
host = 127.0.0.1
port = $sink_port
transceiver-mode = true
smsc-username = bench
smsc-password = bench
system-type = ""
max-pending-submits = 10

group = smsbox
bearerbox-host = 127.0.0.1
sendsms-port = $sendsms
log-file = "$work/smsbox.log"
log-level = 4

group = sendsms-user
username = bench
password = bench
CONF
bearerbox -v 4 "$work/kannel.conf" > "$work/bearerbox.out" 2>&1 &
bearerbox_pid=$!
pids+=($!)
wait_for 20 bash -c "exec 3<>/dev/tcp/127.0.0.1/$boxport" || fail "bearerbox did not start"
smsbox -v 4 "$work/kannel.conf" > "$work/smsbox.out" 2>&1 &
smsbox_pid=$!
pids+=($!)
wait_for 20 bash -c "exec 3<>/dev/tcp/127.0.0.1/$sendsms" || fail "smsbox did not start"
run_job kannel "http://127.0.0.1:$sendsms/cgi-bin/sendsms?username=bench&password=bench&from=Bench&to=447700900123&text=Benchmark+message" \
  "$bearerbox_pid" "$smsbox_pid"
# Each gateway runs alone: Kannel, whose sink has gone, would otherwise keep
# reconnecting during the other job.
kill "$smsbox_pid" "$bearerbox_pid" 2>/dev/null || true
wait "$smsbox_pid" "$bearerbox_pid" 2>/dev/null || true

# ---- relaysvc ----
start_sink relaysvc
home="$work/relay/"
mkdir -p "$home"
web=$(free_port)
{
  relay_settings "$web"
  printf 'SMPPNoDelay=Yes\r\nModem1=SMPP - 127.0.0.1:%s\r\n\r\n[SMPP - 127.0.0.1:%s]\r\nWindowSize=10\r\n' \
    "$sink_port" "$sink_port"
} > "$home/RELAYCFG.INI"
start_relaysvc "$relaysvc" "$home" "$work/relaysvc.out"
pids+=("$relaysvc_pid")
wait_for_web "$web" || fail "relaysvc did not start"
run_job relaysvc "http://127.0.0.1:$web/?PhoneNumber=447700900123&Text=Benchmark%20message" "$relaysvc_pid"

python3 -c "
k, r = $(cat "$work/kannel.ns"), $(cat "$work/relaysvc.ns")
print('ratio kannel/relaysvc %.2f' % (k / r))"
python3 -c "
k, r = $(awk '{print $3}' "$work/kannel.cpu"), $(awk '{print $3}' "$work/relaysvc.cpu")
print('cpu ratio kannel/relaysvc %.2f' % (k / r))"
