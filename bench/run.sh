#!/usr/bin/env bash
# Benchmark of the tool on the sandbox web client with real Chromium.
# Builds the release preset unless QUILLOMAT_BIN names a binary; options go
# to bench/bench.py (--runs N, --only SCENARIO,..., --compare OTHER_BINARY).
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -z "${QUILLOMAT_BIN:-}" ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release >/dev/null
  export QUILLOMAT_BIN="$PWD/build/release/quillomat"
fi
exec python3 bench/bench.py "$@"
