#!/usr/bin/env bash
# Configures and builds everything into ./build (Ninja, Release).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${ORVANTA_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja ${ORVANTA_CMAKE_ARGS:-}
cmake --build "$build_dir" -j "$(nproc)"
