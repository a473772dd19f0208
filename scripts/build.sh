#!/usr/bin/env bash
# Configures and builds everything into ./build (Ninja, Release).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${ORVANTA_BUILD_DIR:-build}
# clang compiles this code base in about half of GCC's CPU time and takes the
# test programs' precompiled headers; CC/CXX choose another compiler (GCC
# builds it too). A folder keeps the compiler it was first configured with.
export CC=${CC:-clang} CXX=${CXX:-clang++}
# Benchmarks are built unless the caller asks only for their compile check.
cmake -S . -B "$build_dir" -G Ninja -DORVANTA_BENCHMARKS_CHECK_ONLY=OFF ${ORVANTA_CMAKE_ARGS:-}
cmake --build "$build_dir" -j "$(nproc)"
