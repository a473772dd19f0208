#!/usr/bin/env bash
# Configures and builds into ./build (Ninja, Release): everything, or only the
# targets given as arguments (scripts/build.sh orvanta-replay).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${ORVANTA_BUILD_DIR:-build}
# Parallel compile jobs; ORVANTA_BUILD_JOBS caps them on a shared or small
# machine (each job may take 1-2 GB of memory).
jobs=${ORVANTA_BUILD_JOBS:-$(nproc)}
# clang compiles this code base in about half of GCC's CPU time and takes the
# test programs' precompiled headers; CC/CXX choose another compiler (GCC
# builds it too). A folder keeps the compiler it was first configured with.
export CC=${CC:-clang} CXX=${CXX:-clang++}
# Benchmarks are built unless the caller asks only for their compile check.
cmake -S . -B "$build_dir" -G Ninja -DORVANTA_BENCHMARKS_CHECK_ONLY=OFF ${ORVANTA_CMAKE_ARGS:-}
if [ "$#" -gt 0 ]; then
  cmake --build "$build_dir" -j "$jobs" --target "$@"
else
  cmake --build "$build_dir" -j "$jobs"
fi
