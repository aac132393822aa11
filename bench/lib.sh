# Shell helpers of the benchmarks (sourced): a free loopback port, waiting for
# a condition, and relaysvc started in a data root of its own.

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# wait_for SECONDS COMMAND...: true once COMMAND succeeds, false after SECONDS.
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}

# The [RELAYCFG] lines every benchmark starts from: web port PORT, one queue,
# no cap on queue directory entries.
relay_settings() {
  printf '[RELAYCFG]\r\nWebPort=%s\r\nSeparateUserQueues=No\r\nMaxQDirEntries=1000000\r\n' "$1"
}

# start_relaysvc BINARY HOME LOG: runs BINARY in the background with HOME as
# its data root and working directory; its pid is left in $relaysvc_pid.
start_relaysvc() {
  (cd "$2" && RELAY_HOME="$2" exec "$1" > "$3" 2>&1) &
  relaysvc_pid=$!
}

# wait_for_web PORT: true once the web port answers (20 s at most).
wait_for_web() {
  wait_for 20 curl -s -o /dev/null "http://127.0.0.1:$1/"
}

# serve_web BINARY: relaysvc with the common settings on a free web port in a
# fresh data root, stopped and removed when the script exits; sets $home,
# $port and $svc.
serve_web() {
  home="$(mktemp -d)/"
  port=$(free_port)
  relay_settings "$port" > "$home/RELAYCFG.INI"
  start_relaysvc "$1" "$home" /dev/null
  svc=$relaysvc_pid
  trap 'kill $svc 2>/dev/null || true; wait $svc 2>/dev/null || true; rm -rf "$home"' EXIT
  wait_for_web "$port" || { echo "relaysvc did not start"; exit 1; }
}

# find_binaries BUILD SINK_BUILD: sets $relaysvc and $sink (bench/smpp_sink)
# from the two build directories, or exits saying which is missing.
find_binaries() {
  relaysvc="$1/bin/relaysvc"
  sink="$2/bench/smpp_sink"
  [ -x "$relaysvc" ] || { echo "no $relaysvc"; exit 1; }
  [ -x "$sink" ] || { echo "no $sink (cmake --build $2 --target smpp_sink)"; exit 1; }
}
