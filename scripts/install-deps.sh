#!/usr/bin/env bash
# Installs the Debian packages (and the pinned npm packages of the interop
# tests) that building and testing need, skipping what is already there.
# A package given as "package:command" is also taken as present when the
# command is on the PATH (Node.js, for one, often comes from elsewhere with
# its own npm, and Debian's npm package would conflict with it).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ pkg-config clang clang-format libclang-rt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libsqlite3-dev libpq-dev postgresql
  nodejs:node npm:npm tshark:tshark libwbxml2-utils:wbxml2xml
  chromium:chromium wrk:wrk curl:curl openssl:openssl python3:python3 python3-gammu python3-aiosmtpd
  libcurl4-openssl-dev nlohmann-json3-dev
  prometheus:promtool
  dpkg-dev:dpkg-shlibdeps file:file lintian:lintian systemd:systemd-analyze adduser:adduser
  procps:pgrep
)
if [ "${1:-}" = "--build-only" ]; then
  packages=(cmake ninja-build g++ pkg-config libssl-dev libsqlite3-dev libpq-dev libcurl4-openssl-dev nlohmann-json3-dev)
fi

missing=()
for entry in "${packages[@]}"; do
  p=${entry%%:*}
  command=${entry#*:}
  if [ "$command" != "$entry" ] && command -v "$command" >/dev/null 2>&1; then
    continue
  fi
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ "${1:-}" != "--build-only" ] && [ -f tests/interop/package-lock.json ]; then
  (cd tests/interop && npm ci --no-audit --no-fund --loglevel=error)
fi
