#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Quillomat
# need. Idempotent: installs only what is missing.
#
#   scripts/setup.sh                    the linux and windows parts
#   scripts/setup.sh linux|windows|container|demo
#                                       one part: the Linux build with its
#                                       tests, the Windows cross build with
#                                       its tests under Wine, the container
#                                       image with its check
#                                       (scripts/container-check.sh), or
#                                       what scripts/demo.sh needs: the
#                                       Linux part's build and run packages
#   scripts/setup.sh build|run          the demo part's halves: the tool's
#                                       build, or its runs and the sandbox
#   scripts/setup.sh --check [PART...]  installs nothing; fails when a
#                                       package is missing
#   scripts/setup.sh --download [PART...]
#                                       fetches the missing packages into
#                                       apt's cache and installs nothing
set -euo pipefail

# The tool's build.
build=(
  cmake ninja-build g++ pkg-config
  nlohmann-json3-dev libstb-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  unicode-data python3
)
# Its runs, and the demo's sandbox (openssl makes its certificate).
run=(
  chromium chromium-driver fonts-liberation fonts-dejavu-core lsof psmisc procps media-types
  openssl ca-certificates
)
linux=(
  "${build[@]}" "${run[@]}"
  # the unit tests
  libgtest-dev googletest
  # end-to-end tests; php-cli for examples/host.php; python3-seccomp for the
  # test that refuses the browser new user namespaces (run by
  # /usr/bin/python3)
  time php-cli python3-seccomp
  # the job-queue example (examples/queue/) and its test, run by Debian's
  # /usr/bin/python3; the test starts a Redis of its own on loopback
  redis-server python3-celery python3-redis
  # fuzzing (fuzz/run.sh)
  clang libclang-rt-14-dev
  # the Debian package: dpkg-shlibdeps, lintian, the manual page's check
  dpkg-dev lintian man-db groff-base gzip
)
# The Windows build also needs the Linux part's build packages (cmake,
# ninja, the header-only libraries, googletest's sources, python3).
windows=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64)
# The image (packaging/container/build.sh): mmdebstrap makes its root file
# system, podman imports and runs it as root, with runc as the runtime.
container=(mmdebstrap podman runc)

mode=install
case ${1:-} in
  --check) mode=check; shift ;;
  --download) mode=download; shift ;;
esac
parts=("$@")
((${#parts[@]})) || parts=(linux windows)
packages=()
for part in "${parts[@]}"; do
  case $part in
    linux) packages+=("${linux[@]}") ;;
    windows) packages+=("${windows[@]}") ;;
    container) packages+=("${container[@]}") ;;
    demo) packages+=("${build[@]}" "${run[@]}") ;;
    build) packages+=("${build[@]}") ;;
    run) packages+=("${run[@]}") ;;
    *)
      echo "usage: $0 [--check|--download] [linux|windows|container|demo|build|run]..." >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [[ $mode == check ]]; then
  if ((${#missing[@]})); then
    echo "setup: missing ${missing[*]}"
    exit 1
  fi
  exit 0
fi

if ((${#missing[@]})); then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  # Waits for another apt or dpkg run to end rather than failing at once.
  apt=("${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300)
  if [[ $mode == download ]]; then
    echo "setup: fetching ${missing[*]}"
    "${apt[@]}" update -qq
    "${apt[@]}" install -y -qq --no-install-recommends --download-only "${missing[@]}"
  else
    echo "setup: installing ${missing[*]}"
    "${apt[@]}" update -qq
    "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
  fi
else
  echo "setup: all packages present"
fi
