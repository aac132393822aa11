#!/usr/bin/env bash
# Submissions per second over HTTP with "WebAuth" on, when the requests come
# from one account and when they come from 1,000 and from 10,000 accounts in
# turn (wrk at concurrency 8, one recipient per request). Every account has a
# password hash of its own, so a login that the service does not remember
# costs a full hash. relaysvc is restarted with an empty queue for every
# account count. Before the measured run every account logs in once (not
# counted), as in a service that has been up for a while. The script fails
# unless each run left one message file per successful answer.
#
# Usage: bench/http/run_accounts.sh [build dir] [seconds per run] [counts...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:-$here/../../build}")"
seconds="${2:-10}"
shift $(( $# > 2 ? 2 : $# ))
counts=("${@:-1 1000 10000}")
counts=(${counts[*]})
relaysvc="$build/bin/relaysvc"
maker="$build/bench/make_accounts"
[ -x "$relaysvc" ] || { echo "no $relaysvc"; exit 1; }
[ -x "$maker" ] || { echo "no $maker (cmake --build $build --target make_accounts)"; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }

source "$here/../lib.sh"

home="$(mktemp -d)/"
trap 'kill ${svc:-} 2>/dev/null || true; wait ${svc:-} 2>/dev/null || true; rm -rf "$home"' EXIT
most=$(printf '%s\n' "${counts[@]}" | sort -n | tail -1)
echo "creating $most accounts..."
RELAY_HOME="$home" "$maker" "$most"

# Each wrk thread walks the accounts from its own starting point.
cat > "$home/turns.lua" <<'LUA'
local n = 0
local accounts = tonumber(os.getenv("ACCOUNTS"))
setup = function(thread) thread:set("start", math.random(accounts) - 1) end
request = function()
  local i = (start + n) % accounts
  n = n + 1
  return wrk.format("GET", "/?PhoneNumber=447700900123&Text=Benchmark%20message&User=bench" ..
                    i .. "&Password=pw" .. i)
end
LUA

for accounts in "${counts[@]}"; do
  port=$(free_port)
  { relay_settings "$port"; printf 'WebAuth=Yes\r\n'; } > "$home/RELAYCFG.INI"
  rm -rf "$home/Q"
  start_relaysvc "$relaysvc" "$home" /dev/null
  svc=$relaysvc_pid
  wait_for_web "$port" || { echo "relaysvc did not start"; exit 1; }
  python3 - "$port" "$accounts" <<'PY'
import concurrent.futures, sys, urllib.request
port, accounts = sys.argv[1], int(sys.argv[2])
def login(i):
    url = "http://127.0.0.1:%s/?PhoneNumber=447700900123&Text=warm&User=bench%d&Password=pw%d"
    with urllib.request.urlopen(url % (port, i, i)) as r:
        if r.status != 200:
            sys.exit("warm-up login of bench%d answered %d" % (i, r.status))
with concurrent.futures.ThreadPoolExecutor(8) as pool:
    list(pool.map(login, range(accounts)))
PY
  find "$home/Q" -type f -delete
  out=$(cd "$home" && ACCOUNTS=$accounts wrk -t 2 -c 8 -d "${seconds}s" -s turns.lua \
        "http://127.0.0.1:$port")
  requests=$(echo "$out" | awk '/requests in/ {print $1}')
  non2xx=$(echo "$out" | awk '/Non-2xx/ {print $NF}')
  kill -TERM $svc; wait $svc || true
  files=$(find "$home/Q" -type f -iname '*.req' | wc -l)
  answered=$((requests - ${non2xx:-0}))
  echo "accounts=$accounts submissions/s=$((files / seconds)) (answered ok $answered, non-2xx ${non2xx:-0}, files $files)"
  if [ "${non2xx:-0}" -ne 0 ] || [ "$files" -lt "$answered" ] || [ "$files" -gt $((answered + 8)) ]; then
    echo "FAILED: $files message files for $answered successful answers" >&2
    exit 1
  fi
done
