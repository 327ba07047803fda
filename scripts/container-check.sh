#!/usr/bin/env bash
# The container image as a host uses it: built by packaging/container/build.sh,
# started with volumes for the uploads and the profiles, the demo's tour
# (login by QR, a text, a file, --close) run inside it with `podman exec`
# against the sandbox on this machine's loopback, the browser found running
# with Chrome's renderer sandbox, then a second container on the same
# volumes (still logged in) stopped with its browser running.
# Needs root. Run by .ci/run after scripts/test.sh; about 10 minutes, most
# of it the image's build.
#
#   scripts/container-check.sh         set up, build the image, check it
#   KEEP=1 scripts/container-check.sh  keep the image and the work directory
#   QUILLOMAT_IMAGE=NAME container-check.sh
#                                      check an image built before (kept)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
started=$SECONDS

source "$ROOT/scripts/tour.sh"
fail() { printf '\ncontainer-check: FAILED: %s\n' "$*" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || fail "needs root (mmdebstrap's root mode and podman's rootful storage)"

"$ROOT/scripts/setup.sh" linux container

WORK="$(mktemp -d "${TMPDIR:-/tmp}/quillomat-container-check.XXXXXX")"
# Names of this run's own image, containers and volumes.
id="quillomat-check-$$"
IMAGE="localhost/$id:latest"
UPLOADS_VOL="$id-uploads"
PROFILES_VOL="$id-profiles"
CONTAINERS=()
built=1     # the image is this run's own, removed at the end

# What these machines need of podman, kept to this check: Debian's crun
# fails on their hybrid cgroups, and setting RLIMIT_NOFILE in a container
# fails, so runc, cgroupfs and no default limits. podman reads only this
# file while CONTAINERS_CONF names it.
cat >"$WORK/containers.conf" <<'EOF'
[containers]
default_ulimits = []

[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
EOF
export CONTAINERS_CONF="$WORK/containers.conf"

cleanup() {
  local status=$?
  [ -n "$RUN_PID" ] && kill "$RUN_PID" 2>/dev/null || true
  for c in "${CONTAINERS[@]}"; do podman rm --force --time 0 "$c" >/dev/null 2>&1 || true; done
  podman volume rm --force "$UPLOADS_VOL" "$PROFILES_VOL" >/dev/null 2>&1 || true
  [ -n "$SANDBOX_PID" ] && kill "$SANDBOX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ -n "${KEEP:-}" ]; then
    echo "kept: the image $IMAGE, the work directory $WORK"
  else
    [ -z "$built" ] || podman rmi --force "$IMAGE" >/dev/null 2>&1 || true
    rm -rf "$WORK"
  fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- the image
if [[ -n ${QUILLOMAT_IMAGE:-} ]]; then
  IMAGE=$QUILLOMAT_IMAGE
  built=
else
  say "Building the image (packaging/container/build.sh)"
  build_start=$SECONDS
  "$ROOT/packaging/container/build.sh" --tag "$IMAGE"
  build_seconds=$((SECONDS - build_start))
fi
version=$(sed -n 's/^project(quillomat VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
size=$(podman image inspect --format '{{.Size}}' "$IMAGE")

say "What the image holds"
config=$(podman image inspect --format '{{.Config.User}}|{{json .Config.Entrypoint}}|{{json .Config.Cmd}}|{{index .Config.Labels "org.opencontainers.image.version"}}' "$IMAGE")
echo "user|entrypoint|command|version: $config"
[[ $config == "quillomat|[\"/usr/bin/tini\",\"--\"]|[\"sleep\",\"infinity\"]|$version" ]] ||
  fail "the image's configuration is not the expected one"
podman image inspect --format '{{range .Config.Env}}{{println .}}{{end}}' "$IMAGE" |
  grep -qx 'QUILLOMAT_PROFILE_DIR=/var/lib/quillomat/profiles' || fail "QUILLOMAT_PROFILE_DIR is not set in the image"
# Anything a build or the check would have left: compilers, apt's lists and
# cache, the sandbox and its Chrome wrapper.
podman run --rm --network none --user root --entrypoint /bin/sh "$IMAGE" -c '
  bad=0
  for c in cc gcc g++ c++ clang cpp make; do
    if command -v "$c" >/dev/null; then echo "a compiler or build tool: $(command -v "$c")"; bad=1; fi
  done
  dpkg-query -W -f "\${Package}\n" | grep -E -- "-dev$|^(gcc|g\+\+|cpp|clang)(-[0-9.]+)?$|^build-essential$" && bad=1
  for d in /var/lib/apt/lists /var/cache/apt; do
    [ -z "$(ls -A "$d")" ] || { echo "$d is not empty: $(ls -A "$d" | tr "\n" " ")"; bad=1; }
  done
  find / -xdev \( -name chrome-wrapper.sh -o -name server.py -o -name "*.deb" \) -print | grep . && bad=1
  for b in /usr/bin/quillomat /usr/bin/chromium /usr/bin/chromedriver /usr/bin/tini /usr/bin/lsof; do
    [ -x "$b" ] || { echo "missing: $b"; bad=1; }
  done
  echo "$(dpkg-query -W | wc -l) packages"
  exit $bad' || fail "the image holds what it should not, or lacks what it should"

# ---- the sandbox and the first container
USER_ID="ctr$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')"
tour_start_sandbox
podman volume create "$UPLOADS_VOL" >/dev/null
podman volume create "$PROFILES_VOL" >/dev/null
UPLOADS="$(podman volume inspect --format '{{.Mountpoint}}' "$UPLOADS_VOL")"
STORAGE="$UPLOADS/kOrvan"    # the tool's default below /app/public/uploads

# start_container NAME: as doc/container.md runs it, plus the host's network (the
# sandbox is on its loopback) and the Chrome wrapper, which stays out of the
# image.
start_container() {
  CONTAINERS+=("$1")
  podman run --detach --name "$1" --network host \
    --volume "$UPLOADS_VOL:/app/public/uploads" \
    --volume "$PROFILES_VOL:/var/lib/quillomat/profiles" \
    --volume "$SANDBOX/chrome-wrapper.sh:/opt/quillomat-check/chrome-wrapper.sh:ro" \
    "$IMAGE" >/dev/null
  TOOL=(podman exec --env CHROME_PATH=/opt/quillomat-check/chrome-wrapper.sh
        --env "QUILLOMAT_SANDBOX_PORT=$PORT" "$1" quillomat)
}

# browsers NAME: "pid user" of the container's main browser processes.
browsers() {
  podman top "$1" pid user args | awk '/--user-data-dir=/ && !/--type=/ { print $1, $2 }'
}

# stop_and_check NAME: stops the container; nothing of it may be left: no
# process in its PID namespace, and not its conmon.
stop_and_check() {
  local pid pidns conmon cid left=()
  pid=$(podman inspect --format '{{.State.Pid}}' "$1")
  conmon=$(podman inspect --format '{{.State.ConmonPid}}' "$1")
  cid=$(podman inspect --format '{{.Id}}' "$1")
  pidns=$(readlink "/proc/$pid/ns/pid")
  echo "$(podman top "$1" pid | tail -n +2 | wc -l) processes in $1 before the stop"
  podman stop "$1" >/dev/null
  [[ $(podman inspect --format '{{.State.Status}}' "$1") == exited ]] || fail "$1 did not stop"
  for _ in $(seq 100); do
    left=()
    for p in /proc/[0-9]*; do
      [[ $(readlink "$p/ns/pid" 2>/dev/null) == "$pidns" ]] && left+=("${p#/proc/}")
    done
    grep -qF "$cid" "/proc/$conmon/cmdline" 2>/dev/null && left+=("$conmon (conmon)")
    ((${#left[@]} == 0)) && break
    sleep 0.1
  done
  ((${#left[@]} == 0)) || fail "processes of $1 still run after the stop: ${left[*]}"
  echo "$1 stopped; none of its processes is left"
}

# check_sandbox NAME STREAM: with the default setting (auto) and as
# quillomat, the browser keeps Chrome's renderer sandbox: podman's default
# seccomp profile lets Chrome make its namespaces. A fallback, a setting
# baked into the image or a wrapper that adds --no-sandbox shows in the
# command line, the stream or the renderers.
check_sandbox() {
  local bpid bargs r ns filters rns rfilters renderers=0
  say "Chrome's sandbox in $1"
  read -r bpid bargs < <(podman top "$1" hpid args | awk '/--user-data-dir=/ && !/--type=/') ||
    fail "no browser runs in $1"
  echo "browser (host pid $bpid): $bargs"
  [[ " $bargs " != *" --no-sandbox "* ]] || fail "the browser runs with --no-sandbox"
  ! grep -i '^Warning: .*sandbox' "$WORK/login.out" || fail "the login run warned about Chrome's sandbox"
  python3 - "$2" <<'EOF' || fail "the stream does not say that the browser runs with its sandbox"
import json, sys
events = [json.loads(line) for line in open(sys.argv[1])]
browser = [e for e in events if e["event"] == "browser"]
result = events[-1]
print("browser event:", *(json.dumps(e) for e in browser))
print("result:", json.dumps(result))
sys.exit(0 if len(browser) == 1 and browser[0]["action"] == "launched" and browser[0]["sandbox"] is True
         and result["event"] == "result" and "sandbox" not in result.get("warning", "") else 1)
EOF
  # What the sandbox does: each renderer in a user namespace of its own,
  # under Chrome's seccomp filter on top of podman's. Without it they share
  # the browser's namespace and filters.
  ns=$(readlink "/proc/$bpid/ns/user")
  filters=$(awk '/^Seccomp_filters:/ { print $2 }' "/proc/$bpid/status")
  for r in $(podman top "$1" hpid args | awk '/--type=renderer/ { print $1 }'); do
    # A renderer that has just ended has no /proc entry left.
    rns=$(readlink "/proc/$r/ns/user") || continue
    rfilters=$(awk '/^Seccomp_filters:/ { print $2 }' "/proc/$r/status" 2>/dev/null) || continue
    echo "renderer (host pid $r): $rns, $rfilters seccomp filters (the browser: $ns, $filters)"
    if [[ $rns == "$ns" ]] || ((rfilters <= filters)); then
      fail "renderer $r is not confined by Chrome's sandbox"
    fi
    renderers=$((renderers + 1))
  done
  ((renderers > 0)) || fail "no renderer of the browser found"
  echo "the browser runs with Chrome's sandbox"
}

say "Starting the container ($IMAGE, volumes for /app/public/uploads and the profiles)"
start_container "$id-1"
who=$(podman exec "$id-1" id -un)
echo "podman exec runs as: $who"
[[ $who == quillomat ]] || fail "podman exec runs as $who, not quillomat"

# The login run launches the browser; its stream is the volume's, as a
# host reads it.
plain_tool=("${TOOL[@]}")
TOOL+=(--status-file "/app/public/uploads/status-$USER_ID.jsonl")
tour_login
TOOL=("${plain_tool[@]}")
mapfile -t first < <(browsers "$id-1")
echo "browser after the login run (pid user): ${first[*]}"
[[ ${#first[@]} -eq 1 && ${first[0]} == *" quillomat" ]] || fail "not one browser of quillomat after the login run"
check_sandbox "$id-1" "$UPLOADS/status-$USER_ID.jsonl"

# The next exec finds the browser that the first one left.
tour_text
grep -qx 'Attached to existing browser session\.' "$WORK/text.out" || fail "the text run did not attach to the browser"
[[ $(browsers "$id-1") == "${first[0]}" ]] || fail "the browser did not survive between the runs: $(browsers "$id-1")"
echo "the same browser (pid ${first[0]% *}) served both runs"

tour_file "$UPLOADS/quillomat-demo.txt" /app/public/uploads/quillomat-demo.txt
tour_close
sleep 0.5
[[ -z $(browsers "$id-1") ]] || fail "a browser is still running after --close"
# tini reaps the browsers that the tool left behind: no zombies.
zombies=$(podman top "$id-1" pid state args | awk '$2 == "Z"')
[[ -z $zombies ]] || fail "zombies in the container: $zombies"
tour_received
stop_and_check "$id-1"

# ---- a new container on the same volumes (an upgrade): still logged in
say "A second container on the same volumes"
start_container "$id-2"
rm -f "$STORAGE/QR_$USER_ID.jpg"
run relogin --user-id "$USER_ID"
[ "$STATUS" -eq 0 ] || fail "the run in the second container ended with status $STATUS"
grep -qx 'Session initialized successfully\.' "$WORK/relogin.out" || fail "the second container's run did not initialise"
[[ ! -e $STORAGE/QR_$USER_ID.jpg ]] || fail "the second container asked for a new login"
[[ -n $(browsers "$id-2") ]] || fail "no browser runs in the second container"
echo "logged in from the profiles volume; stopping the container with its browser running"
stop_and_check "$id-2"

say "Container check passed: image $((size / 1000000)) MB${built:+, built in $build_seconds s}; the check took $((SECONDS - started)) s"
