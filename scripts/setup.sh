#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Quillomat
# need. Idempotent: installs only what is missing.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config
  nlohmann-json3-dev libstb-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  libgtest-dev googletest unicode-data python3
  # run
  chromium chromium-driver fonts-liberation fonts-dejavu-core lsof psmisc procps media-types
  # tests and demo
  openssl ca-certificates time
  # fuzzing (fuzz/run.sh)
  clang libclang-rt-14-dev
  # Windows build (MinGW-w64) and its tests under Wine
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi
