#!/usr/bin/env bash
# Builds the fuzz targets with clang (address and undefined-behaviour
# sanitizers, libFuzzer) in the given build directory and runs each through
# ctest for a bounded time: the SMPP decoder (pdulink_fuzz), the UCP frame
# reader and decoders (emiwire_fuzz), the CIMD2 frame parser (cdwire_fuzz),
# the web server's request, parameter and multipart readers (http_fuzz) and
# the inbound MMS readers (mms_fuzz) for KEL_FUZZ_SECONDS each (default 20);
# the push request reader and every WBXML compiler for KEL_WBXML_FUZZ_SECONDS
# each (default 5).
#   tests/run_fuzz.sh /path/to/build-dir
set -euo pipefail
build=${1:?usage: run_fuzz.sh <build-dir>}
src=$(cd "$(dirname "$0")/.." && pwd)
if ! command -v clang++ >/dev/null; then
  echo "clang++ not found: the fuzz test needs clang (apt-get install clang libclang-rt-dev)" >&2
  exit 1
fi
if ! clang++ -print-file-name=libclang_rt.fuzzer-$(uname -m).a | grep -q /; then
  echo "libFuzzer runtime not found (apt-get install libclang-rt-dev)" >&2
  exit 1
fi
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKEL_FUZZ=ON -DKEL_SANITIZE=ON -DKEL_BENCH=OFF \
  -DKEL_FUZZ_SECONDS="${KEL_FUZZ_SECONDS:-20}" \
  -DKEL_WBXML_FUZZ_SECONDS="${KEL_WBXML_FUZZ_SECONDS:-5}" >/dev/null
targets=$(cd "$build" && ctest -N -L '^fuzz$' | sed -n 's/^ *Test *#[0-9]*: *//p')
# shellcheck disable=SC2086
cmake --build "$build" --target $targets -j "${JOBS:-$(nproc)}"
# Each fuzzer runs on one processor: run as many at once as there are.
cd "$build" && ctest --output-on-failure -j "${JOBS:-$(nproc)}" -L '^fuzz$'
