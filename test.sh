#!/usr/bin/env bash
# Installs what is missing, checks the formatting of the C++ files, builds
# the normal (the release configuration of ./run.sh, with the tests) and the
# sanitizer (address + undefined) configurations with warnings as errors, and
# runs every test of both with ctest (KEL_TEST_REPEAT=2 runs
# each test of the normal build twice in a row, to find a flaky test); after
# the normal build's tests, the Debian package test
# (tests/package/package_test.sh); then the fuzz targets for a bounded time.
#
# Nothing can hang it: every test has a ctest timeout, and the whole run is
# ended with a failure after KEL_TEST_TIMEOUT (default 55 minutes).
set -euo pipefail
cd "$(dirname "$0")"
if [ -z "${KEL_TEST_BOUNDED:-}" ]; then
  export KEL_TEST_BOUNDED=1
  exec timeout --kill-after=30s "${KEL_TEST_TIMEOUT:-55m}" "$0" "$@"
fi
scripts/install-deps.sh
scripts/check-format.sh

jobs=$(nproc)
# Most tests spend their time waiting on the programs and peers they start
# (a test of the modem connection uses about 1 s of processor time in 90 s),
# so ctest runs twice as many at once as there are processors.
ctest_args=(--output-on-failure -j "${KEL_TEST_JOBS:-$((jobs * 2))}" --timeout 300)

# The normal build is the release configuration of ./run.sh (-O3), so the
# optimiser's warnings are errors in the very build the tests run on (the
# test sources themselves are compiled at -O1, see tests/CMakeLists.txt).
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEL_WERROR=ON
cmake --build build -j "$jobs"
(cd build && ctest "${ctest_args[@]}" --repeat "until-fail:${KEL_TEST_REPEAT:-1}")

# The Debian package of the normal build: lintian, install, one message
# through the installed gateway, remove and purge (root only: it installs).
if [ "$(id -u)" -eq 0 ]; then
  tests/package/package_test.sh build
else
  echo "Package test skipped: it installs the package and needs root."
fi

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKEL_SANITIZE=ON -DKEL_WERROR=ON
cmake --build build-asan -j "$jobs"
(cd build-asan && ctest "${ctest_args[@]}")

# The SMPP decoder, the web server's readers, the push request reader and the
# WBXML compilers under libFuzzer (clang), for a bounded time each.
tests/run_fuzz.sh build-fuzz
echo "All tests passed (normal and sanitizer builds)."
