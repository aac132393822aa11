#!/usr/bin/env bash
# Installs what is missing, builds in release mode and starts the gateway in
# the foreground on its embedded defaults. Data goes to $RELAY_HOME, by
# default relay-home/ in the current directory. Ctrl+C stops it.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/install-deps.sh" --build-only
cmake -S "$here" -B "$here/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKEL_TESTS=OFF -DKEL_BENCH=OFF
cmake --build "$here/build-release" -j "$(nproc)"
if [ ! -x "$here/build-release/bin/relaysvc" ]; then
  echo "relaysvc is not built yet (not yet)."
  exit 0
fi
RELAY_CONSOLE="${RELAY_CONSOLE:-Yes}" exec "$here/build-release/bin/relaysvc"
