#!/usr/bin/env bash
# Sets up and runs every test: the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer,
# then the headless suites under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh

jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Line tables are all the sanitizers' reports need, and they build a fifth faster than full debug information.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DKESTRELON_SANITIZE=ON
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan -j "$jobs" --timeout 600

# Optimised as shipped, so warnings only the optimiser sees fail here too. The benchmarks were built above.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRELON_TSAN=ON -DKESTRELON_GTK=OFF -DKESTRELON_BENCH=OFF
cmake --build build-tsan -j "$jobs"
TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1}" ctest --test-dir build-tsan -j "$jobs" --timeout 600 -LE gui
