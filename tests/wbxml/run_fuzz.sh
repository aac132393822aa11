#!/usr/bin/env bash
# Builds the WBXML compiler fuzz targets (one per compiler entry point) and
# the push request reader's target with
# clang (address and undefined-behaviour sanitizers, libFuzzer) in the given
# build directory and runs each through ctest for a bounded time
# (KEL_WBXML_FUZZ_SECONDS each, default 5).
#   tests/wbxml/run_fuzz.sh /path/to/build-dir
set -euo pipefail
build=${1:?usage: run_fuzz.sh <build-dir>}
src=$(cd "$(dirname "$0")/../.." && pwd)
if ! command -v clang++ >/dev/null; then
  echo "clang++ not found: the fuzz test needs clang (apt-get install clang libclang-rt-dev)" >&2
  exit 1
fi
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKEL_FUZZ=ON -DKEL_SANITIZE=ON -DKEL_BENCH=OFF \
  -DKEL_WBXML_FUZZ_SECONDS="${KEL_WBXML_FUZZ_SECONDS:-5}" >/dev/null
targets=$(cd "$build" && ninja -t targets all | sed -n 's/^\(\(wbxml\|push\)_fuzz_[A-Za-z]*\): phony$/\1/p')
# shellcheck disable=SC2086
cmake --build "$build" --target $targets -j "${JOBS:-2}"
cd "$build" && ctest --output-on-failure -R '^(wbxml|push)_fuzz_'
