#!/usr/bin/env bash
# usage: tools/test.sh [CTEST-OPTION ...]
# Installs what the tests use where it is missing (tools/need.sh --tests),
# builds in build/ with warnings as errors, runs the whole suite, then
# says why each test that skipped did (tools/skip-reasons.sh). Exits with
# ctest's status. Options given go to ctest (-R Framing, -LE timing).
set -euo pipefail
cd "$(dirname "$0")/.."

tools/need.sh --tests
cmake -S . -B build -DMARROWCASTER_WERROR=ON
cmake --build build -j 4
status=0
ctest --test-dir build -j 8 --output-on-failure --no-tests=error "$@" | tee build/ctest-output.txt ||
	status=$?

tools/skip-reasons.sh build/ctest-output.txt build/Testing/Temporary/LastTest.log
exit "$status"
