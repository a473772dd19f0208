#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the tools need.
# Fast when all is present: apt is only touched for what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git clang-format
  clang libclang-rt-dev lld
  libopencv-dev libceres-dev libeigen3-dev libabsl-dev libyaml-cpp-dev
  nlohmann-json3-dev pybind11-dev python3-dev python3-numpy python3-pytest python3-pytest-xdist python3-opencv python3-scipy python3-matplotlib python3-mpmath
  libcereal-dev libopengv-dev libapriltag-dev liblodepng-dev libnanoflann-dev python3-open3d libopen3d-dev
  zlib1g-dev ffmpeg
  libgtest-dev libgmock-dev libbenchmark-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages (${missing[*]}); run as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
