#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test (C++ through CTest,
# Python through pytest). Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
build_dir=${ORVANTA_BUILD_DIR:-build}
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
if compgen -G "tests/python/test_*.py" > /dev/null; then
  ORVANTA_BUILD_DIR="$PWD/$build_dir" /usr/bin/python3 -m pytest -q tests/python
fi
