#!/usr/bin/env bash
# Builds the fuzz targets with clang (the core library and the targets only: no tests, no benchmarks) and runs
# each for a few seconds over its seeds; fails on a crash, a leak, undefined behaviour or a hang.
# FUZZ_SECONDS: how long each target runs (5). CMAKE_BUILD_PARALLEL_LEVEL: jobs for the build and the runs.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
BUILD=build/fuzz
cmake -S . -B "$BUILD" -G Ninja -DORLAMERE_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ \
  -DORLAMERE_FUZZ_SECONDS="${FUZZ_SECONDS:-5}" >/dev/null
cmake --build "$BUILD" --target fuzz_all
ctest --test-dir "$BUILD/fuzz" --output-on-failure -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
