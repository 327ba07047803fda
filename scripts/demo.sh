#!/usr/bin/env bash
# Quillomat end to end against the local sandbox web client: log in by QR,
# send a text, send a file with a caption, close the browser.
#
# It runs beside other runs of the tool: a run's start-up clean-up ends only
# ChromeDriver processes whose run has died.
#
#   scripts/demo.sh            install what it needs (scripts/setup.sh demo), build
#                              the tool if needed, run the demo
#   QUILLOMAT_BIN=... demo.sh  use that binary, no build
#   KEEP=1 demo.sh             keep the work directory for inspection
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The tour itself (sandbox, login, text, file, close, what arrived).
source "$ROOT/scripts/tour.sh"

# ---- set-up and build
# The build and run packages only (scripts/setup.sh demo): the tests'
# packages (Wine, clang, lintian, Redis, ...) come with scripts/test.sh.
# Chromium and what it brings are most of the set-up, so they install while
# the tool builds; apt takes one install at a time, hence the build's
# packages first.
setup_pid=""
setup_log="$ROOT/build/setup-run.log"
if [ -z "${QUILLOMAT_SKIP_SETUP:-}" ]; then
  if [ -n "${QUILLOMAT_BIN:-}" ]; then
    "$ROOT/scripts/setup.sh" run
  else
    # One fetch for both halves, then the build's packages.
    "$ROOT/scripts/setup.sh" --download demo
    "$ROOT/scripts/setup.sh" build
    if ! "$ROOT/scripts/setup.sh" --check run >/dev/null; then
      # A password prompt would get lost in the background.
      if [ "$(id -u)" -ne 0 ]; then sudo -v; fi
      mkdir -p "$ROOT/build"
      "$ROOT/scripts/setup.sh" run </dev/null >"$setup_log" 2>&1 &
      setup_pid=$!
      # A failed build does not leave the install running behind.
      trap '[ -z "$setup_pid" ] || wait "$setup_pid" 2>/dev/null || true' EXIT
    fi
  fi
fi
if [ -n "${QUILLOMAT_BIN:-}" ]; then
  BIN="$QUILLOMAT_BIN"
else
  # The tool alone: the demo runs none of the tests.
  BIN="$ROOT/build/demo/quillomat"
  say "Building the tool (cmake --preset demo)${setup_pid:+, while the run packages install}"
  (cd "$ROOT"
   [ -f build/demo/CMakeCache.txt ] || cmake --preset demo
   cmake --build --preset demo --target quillomat)
fi
if [ -n "$setup_pid" ]; then
  say "Waiting for the run packages (scripts/setup.sh run, output in $setup_log)"
  status=0
  wait "$setup_pid" || status=$?
  setup_pid=""
  if [ "$status" -ne 0 ]; then cat "$setup_log" >&2; fail "installing the run packages failed"; fi
  sed -n 's/^setup: //p' "$setup_log"
fi
[ -x "$BIN" ] || fail "no executable at $BIN"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/quillomat-demo.XXXXXX")"
STORAGE="$WORK/storage"
mkdir -p "$STORAGE"

# Pids of every browser process whose profile lies in the work directory.
browser_pids() {
  python3 - "$WORK" <<'EOF'
import os, sys
base = os.path.realpath(sys.argv[1]) + "/"
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        argv = open("/proc/%s/cmdline" % pid, "rb").read().split(b"\0")
    except OSError:
        continue
    for a in argv:
        if a.startswith(b"--user-data-dir="):
            if os.path.realpath(a[16:].decode()).startswith(base):
                print(pid)
            break
EOF
}

cleanup() {
  local status=$?
  [ -n "$RUN_PID" ] && kill "$RUN_PID" 2>/dev/null || true
  for pid in $(browser_pids); do kill -9 "$pid" 2>/dev/null || true; done
  [ -n "$SANDBOX_PID" ] && kill "$SANDBOX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ -n "${KEEP:-}" ]; then echo "work directory kept: $WORK"; else rm -rf "$WORK"; fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- sandbox
tour_start_sandbox

export WHATSAPP_STORAGE_DIR="$STORAGE"
export CHROME_PATH="$SANDBOX/chrome-wrapper.sh"
export QUILLOMAT_SANDBOX_PORT="$PORT"
unset CHROME_DRIVER_PATH DEBUG_HEADLESS

TOOL=("$BIN")
tour_login
tour_text
tour_file "$WORK/quillomat-demo.txt"
tour_close
tour_received

sleep 0.5
[ -z "$(browser_pids)" ] || fail "a browser is still running after --close"
say "Demo finished: all steps worked"
