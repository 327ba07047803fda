#!/usr/bin/env bash
# Sets everything up, builds as CI does (-Werror) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset ci
cmake --build --preset ci
ctest --preset ci --timeout 900 "$@"
