#!/usr/bin/env bash
# Sets everything up, builds as CI does (-Werror) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh linux
# The Windows part's packages install while the Linux part builds and runs
# (apt takes one install at a time, hence only now), and the Windows part
# waits for them. A password prompt would get lost in the background, so
# sudo asks first.
setup_pid=
if ! scripts/setup.sh --check windows >/dev/null; then
  if [[ $(id -u) -ne 0 ]]; then sudo -v; fi
  mkdir -p build
  scripts/setup.sh windows </dev/null >build/setup-windows.log 2>&1 &
  setup_pid=$!
  # Also when the Linux part fails, the install is not left behind running.
  trap 'wait "$setup_pid" 2>/dev/null || true' EXIT
fi

# A plain configure with the default generator (Make), as a user without the
# presets runs it, up to the generated sources it once failed on.
rm -rf build/make-check
cmake -S . -B build/make-check -DBUILD_TESTING=OFF >/dev/null
cmake --build build/make-check --target quillomat_unicode_tables

cmake --preset ci
cmake --build --preset ci

# The builds that the steps after the Linux tests need (the release preset
# for the package, the fuzz targets, the Windows cross build and its Wine
# prefix) run while those tests run, at the lowest CPU priority: the
# end-to-end tests spend most of their time in the tool's own waits, and
# the kernel gives these builds only what the tests leave of the cores.
# LANG=C.UTF-8: otherwise Wine mangles non-ASCII arguments. No Mono or Gecko:
# nothing here needs them, and the prefix is made without asking for them.
export WINEPREFIX="$PWD/build/windows/wineprefix" WINEDEBUG=-all,err+module LANG=C.UTF-8 \
  WINEDLLOVERRIDES="mscoree,mshtml="
background_builds() {
  set -e
  cmake --preset release >/dev/null
  cmake --build --preset release
  FUZZ_BUILD_ONLY=1 fuzz/run.sh
  scripts/setup.sh --check windows
  # A new prefix takes Wine a while to set up: that happens during the build.
  wineboot -i </dev/null >/dev/null 2>&1 &
  local wineboot_pid=$!
  cmake --preset windows >/dev/null
  cmake --build --preset windows
  if ! wait "$wineboot_pid"; then
    echo "test.sh: setting up the Wine prefix $WINEPREFIX failed" >&2
    return 1
  fi
}
mkdir -p build
# Its own process group (job control for this one job), so that a failure
# of the tests ends the builds' whole tree.
set -m
(
  renice -n 19 -p "$BASHPID" >/dev/null
  # The Wine tools come with the Windows part's packages.
  if [[ -n $setup_pid ]]; then while kill -0 "$setup_pid" 2>/dev/null; do sleep 2; done; fi
  # One wineserver for the whole run (each Wine process would start its
  # own, seconds apiece); its output is not the run's, so it holds none of
  # our pipes.
  mkdir -p "$WINEPREFIX"
  wineserver -p </dev/null >/dev/null 2>&1
  background_builds
) </dev/null >build/background-builds.log 2>&1 &
builds_pid=$!
set +m
trap 'kill -- -"$builds_pid" 2>/dev/null || true; wait "$setup_pid" 2>/dev/null || true; wineserver -k 2>/dev/null || true' EXIT

# Twice as many test files at once as there are cores: most of an
# end-to-end file's time is waiting (the heavy files take more slots: their
# PROCESSORS in tests/CMakeLists.txt). A heavy file keeps about two cores
# busy: one of them at a time per two cores (their "heavy" places).
cores=$(nproc)
heavy=$((cores / 2 > 0 ? cores / 2 : 1))
printf '{"version": {"major": 1, "minor": 0}, "local": [{"heavy": [{"id": "0", "slots": %d}]}]}\n' "$heavy" \
  >build/ctest-resources.json
ctest --preset ci -j "$((2 * cores))" --resource-spec-file "$PWD/build/ctest-resources.json" --timeout 900 "$@"

builds_status=0
wait "$builds_pid" || builds_status=$?
if [[ -n $setup_pid ]]; then
  setup_status=0
  wait "$setup_pid" || setup_status=$?
  cat build/setup-windows.log
  if ((setup_status)); then
    echo "test.sh: installing the Windows part's packages failed" >&2
    exit "$setup_status"
  fi
fi
if ((builds_status)); then
  cat build/background-builds.log
  echo "test.sh: the release, fuzz or Windows build failed (build/background-builds.log)" >&2
  exit "$builds_status"
fi
trap 'wineserver -k 2>/dev/null || true' EXIT

# Each fuzz target for a few seconds, after the end-to-end tests (whose
# timing matters); a crash fails the run.
fuzz/run.sh 3

# The Debian package: built, lintian-checked, installed, run, removed.
scripts/package-check.sh

# Windows: the MinGW-w64 build's unit and command-line tests under Wine.
ctest --preset windows --timeout 900 "$@"
rm -rf build/windows/package
cpack --preset windows
python3 - build/windows/package/quillomat-*-win64.zip doc/*.md doc/quillomat.1 <<'EOF'
import sys, zipfile
names = {n.split("/", 1)[1] for n in zipfile.ZipFile(sys.argv[1]).namelist()}
want = {"quillomat.exe", "README.md", "COPYRIGHT.txt", "licenses/gcc-runtime.txt",
        "licenses/mingw-w64-runtime.txt", "licenses/zlib.txt", "licenses/nlohmann-json.txt", "licenses/stb.txt"}
want |= set(sys.argv[2:])   # the doc/ pages the README links to, and the manual page
sys.exit("test.sh: the Windows zip lacks %s" % sorted(want - names) if want - names else 0)
EOF
