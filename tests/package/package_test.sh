#!/usr/bin/env bash
# The Debian package end to end, on this machine (as root):
#   build it (CPack), check it with lintian (no errors, no hardening tag),
#   check the unit with systemd-analyze verify, install it with dpkg (README,
#   docs and licence in /usr/share/doc/kelsms), add an account and start
#   the installed relaysvc through the installed relaycfg against the data
#   root /var/lib/kelsms (detached when systemd does not run), send one
#   message through the fake SMSC (the npm "smpp" package), stop it, remove
#   the package (data root kept), purge it (data root gone, account kept).
# Safe to run again: a kelsms package left by an earlier run is purged first.
#
#   tests/package/package_test.sh [build-dir]
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$src/build}" && pwd)"
root=/var/lib/kelsms
work="$(mktemp -d)"
smsc_pid=""

fail() { echo "package test: FAILED: $*" >&2; exit 1; }
check() { local what="$1"; shift; "$@" || fail "$what"; echo "package test: ok: $what"; }
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$smsc_pid" ] && kill "$smsc_pid" 2>/dev/null || true
  if [ -x /usr/sbin/relaycfg ]; then /usr/sbin/relaycfg /Q /STOPSMSSERVICE || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

[ "$(id -u)" -eq 0 ] || fail "needs root (dpkg -i)"
# No relaysvc of kelsms (other copies may be about): the status block is let
# go just before the process ends, so give it a moment.
gone() {
  for _ in $(seq 1 50); do pgrep -u kelsms -x relaysvc >/dev/null || return 0; sleep 0.1; done
  return 1
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
installed() { [ "$(dpkg-query -W -f='${Status}' kelsms 2>/dev/null || true)" != "" ] &&
              [ "$(dpkg-query -W -f='${Status}' kelsms 2>/dev/null)" != "unknown ok not-installed" ]; }

# ---- Build and static checks --------------------------------------------------------
rm -f "$build"/kelsms_*.deb
cmake --build "$build" --target package -j2 >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb="$(ls "$build"/kelsms_*.deb)"
echo "package test: built $(basename "$deb")"
lintian --fail-on error --display-info --tag-display-limit 0 "$deb" | tee "$work/lintian.log" ||
  fail "lintian reports errors"
check "lintian: no errors" bash -c "! grep -q '^E:' '$work/lintian.log'"
# Built with Debian's hardening flags: fortify, stack protector, RELRO and
# BIND_NOW, PIE.
check "lintian: no hardening tag" bash -c "! grep -q ' hardening-' '$work/lintian.log'"

if installed; then dpkg --purge kelsms >/dev/null; fi
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
unit=/lib/systemd/system/KelSMS.service
arch_dir="/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -dumpmachine)/kelsms"
check "programs in /usr/sbin" test -x /usr/sbin/relaysvc -a -x /usr/sbin/relaycfg
check "libraries in $arch_dir" test -f "$arch_dir/libpdulink.so" -a -f "$arch_dir/libuserstore.so"
check "web pages and default INI in /usr/share/kelsms" test -d /usr/share/kelsms/html -a -f /usr/share/kelsms/RELAYCFG.INI
check "system account kelsms" getent passwd kelsms >/dev/null
check "README and docs in /usr/share/doc/kelsms" \
  test -f /usr/share/doc/kelsms/README.md -a -f /usr/share/doc/kelsms/docs/scale-out.md
check "Apache-2.0 in the copyright file" grep -q '^License: Apache-2.0' /usr/share/doc/kelsms/copyright
if [ ! -d /run/systemd/system ]; then
  check "without systemd, the install says how to start the service" \
    grep -q 'start it with: sudo relaycfg /STARTSMSSERVICE' "$work/dpkg.log"
fi
check "data root owned by kelsms" test "$(stat -c %U:%a "$root")" = "kelsms:750"
check "default INI installed into the data root" test "$(stat -c %U "$root/RELAYCFG.INI")" = kelsms
check "systemd-analyze verify accepts the unit" systemd-analyze verify "$unit"
echo "package test: systemd-analyze security:"
systemd-analyze security --offline=true "$unit" 2>&1 | tail -n 3 || true

# ---- One message through the installed gateway -------------------------------------
(cd "$src/tests/interop" && ./ensure_node_modules.sh npm >/dev/null)
cat >"$work/smsc.json" <<JSON
{"record": "$work/pdus.jsonl"}
JSON
# The fake SMSC ends when its standard input closes: descriptor 3 holds it.
mkfifo "$work/smsc.in"
node "$src/tests/interop/fake_smsc.js" "$work/smsc.json" <"$work/smsc.in" >"$work/smsc.out" &
smsc_pid=$!
exec 3>"$work/smsc.in"
for _ in $(seq 1 100); do grep -q LISTENING "$work/smsc.out" && break; sleep 0.1; done
smsc_port="$(awk '/LISTENING/ {print $2}' "$work/smsc.out")"
[ -n "$smsc_port" ] || fail "the fake SMSC did not start"
web_port="$(free_port)"
# The installed programs find /var/lib/kelsms/ without RELAY_HOME.
unset RELAY_HOME
runuser -u kelsms -- tee "$root/RELAYCFG.INI" >/dev/null <<INI
[RELAYCFG]
WebPort=$web_port
WebAuth=Yes
Modem1=SMPP - 127.0.0.1:$smsc_port
INI
printf 'secret-1\n' | /usr/sbin/relaycfg /ADDUSER pkgtest FullName=Package-test >/dev/null
check "account listed" bash -c "/usr/sbin/relaycfg /LISTUSERS | grep -q '^pkgtest	Package-test'"
/usr/sbin/relaycfg /RESTARTSMSSERVICE
check "relaycfg reports the service running" bash -c "/usr/sbin/relaycfg | grep -q 'service running'"
# Other copies of relaysvc (other test runs) may be about: only kelsms's count.
check "relaysvc runs as kelsms" pgrep -u kelsms -x relaysvc >/dev/null
answer="$(curl -s -u pkgtest:secret-1 "http://127.0.0.1:$web_port/?PhoneNumber=447700900123&Text=From%20the%20package")"
echo "$answer" | grep -q "MessageID=" || fail "submission refused: $answer"
for _ in $(seq 1 200); do
  grep -q '"command":"submit_sm"' "$work/pdus.jsonl" 2>/dev/null && break
  sleep 0.1
done
check "the fake SMSC received the message" grep -q '"destination_addr":"447700900123"' "$work/pdus.jsonl"
refused="$(curl -s -u pkgtest:wrong "http://127.0.0.1:$web_port/?PhoneNumber=447700900124&Text=x")"
check "a wrong password is refused" bash -c '! grep -q MessageID= <<<"$1"' _ "$refused"
check "files in the data root belong to kelsms" test -z "$(find "$root" ! -user kelsms -print -quit)"
/usr/sbin/relaycfg /Q /STOPSMSSERVICE
check "relaycfg reports the service stopped" bash -c "/usr/sbin/relaycfg | grep -q 'service not running'"
check "no relaysvc of kelsms left" gone
grep -q "Shutdown complete!" "$root/RELAYSVC.OUT" || fail "no clean shutdown in RELAYSVC.OUT"

# ---- Upgrade (the same version again), remove, then purge ----------------------------
cp "$root/RELAYCFG.INI" "$work/ini.before"
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i over the installed package"; }
check "upgrade: the INI is kept as it was" cmp -s "$root/RELAYCFG.INI" "$work/ini.before"
check "upgrade: the account is kept" bash -c "/usr/sbin/relaycfg /LISTUSERS | grep -q '^pkgtest	'"
# Removal stops a running gateway first.
/usr/sbin/relaycfg /Q /STARTSMSSERVICE
check "started again before removal" pgrep -u kelsms -x relaysvc >/dev/null
dpkg -r kelsms >/dev/null
check "remove: the gateway was stopped" gone
check "remove: programs gone" test ! -e /usr/sbin/relaysvc -a ! -e "$arch_dir" -a ! -e "$unit"
check "remove: data root, INI and accounts kept" test -f "$root/RELAYCFG.INI" -a -f "$root/USERS.DB"
dpkg --purge kelsms >/dev/null
check "purge: data root gone" test ! -e "$root"
check "purge: nothing left in /usr/share/kelsms" test ! -e /usr/share/kelsms
check "purge: the kelsms account stays (Debian keeps system users)" getent passwd kelsms >/dev/null
echo "package test: passed"
