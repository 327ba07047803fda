#!/usr/bin/env bash
# Sets everything up, builds as CI does (-Werror) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset ci
cmake --build --preset ci
ctest --preset ci --timeout 900 "$@"
# Each fuzz target for a few seconds, after the end-to-end tests (whose
# timing matters); a crash fails the run.
fuzz/run.sh 3

# Windows: the MinGW-w64 build, its unit and command-line tests under Wine.
# LANG=C.UTF-8: otherwise Wine mangles non-ASCII arguments. No Mono or Gecko:
# nothing here needs them, and the prefix is made without asking for them.
export WINEPREFIX="$PWD/build/windows/wineprefix" WINEDEBUG=-all,err+module LANG=C.UTF-8 \
  WINEDLLOVERRIDES="mscoree,mshtml="
cmake --preset windows
cmake --build --preset windows
mkdir -p "$WINEPREFIX"
# One wineserver for the whole run (each Wine process would start its own,
# seconds apiece); its output is not the run's, so it holds none of our pipes.
wineserver -p </dev/null >/dev/null 2>&1
trap 'wineserver -k 2>/dev/null || true' EXIT
ctest --preset windows --timeout 900 "$@"
