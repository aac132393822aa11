#!/usr/bin/env bash
# Installs what is missing, builds the normal and the sanitizer (address +
# undefined) configurations and runs every test of both with ctest.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKEL_SANITIZE=ON
cmake --build build-asan -j "$jobs"
(cd build-asan && ctest --output-on-failure -j "$jobs")

# The SMPP decoder under libFuzzer (clang), for a bounded time.
tests/pdulink/run_fuzz.sh build-fuzz
# The WBXML compilers under libFuzzer, one target per compiler.
tests/wbxml/run_fuzz.sh build-fuzz
echo "All tests passed (normal and sanitizer builds)."
