#!/usr/bin/env bash
# The Debian package as a user gets it: built by cpack from the release
# preset, checked by lintian, installed with apt-get, the installed
# /usr/bin/quillomat run for --version and a login, text and file round trip
# on the sandbox (scripts/demo.sh), its documentation and manual page
# checked, and the package removed again. Part of scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
apt=("${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -y -qq)

cmake --preset release
cmake --build --preset release
rm -rf build/release/package
cpack --preset release
debs=(build/release/package/quillomat_*_amd64.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { echo "package-check: no single .deb in build/release/package" >&2; exit 1; }
deb=${debs[0]}
echo "package-check: lintian $deb"
lintian --fail-on error "$deb"

if dpkg-query -W -f='${Status}' quillomat 2>/dev/null | grep -q "install ok installed"; then
  echo "package-check: a quillomat package is installed already; not touching it" >&2
  exit 1
fi
remove() { "${apt[@]}" purge quillomat >/dev/null || true; }
trap remove EXIT
"${apt[@]}" install "./$deb"

# The README and the doc/ pages it links to, side by side as in the source.
for f in README.md doc/*.md; do
  cmp -s "$f" "/usr/share/doc/quillomat/$f" || { echo "package-check: /usr/share/doc/quillomat/$f is missing or differs from $f" >&2; exit 1; }
done

version=$(/usr/bin/quillomat --version)
echo "$version"
expected="Quillomat $(dpkg-deb -f "$deb" Version)"
[[ $version == $'Process started...\n'"$expected" ]] || { echo "package-check: --version gave \"$version\", not \"$expected\"" >&2; exit 1; }

QUILLOMAT_BIN=/usr/bin/quillomat QUILLOMAT_SKIP_SETUP=1 scripts/demo.sh

page=$(MANWIDTH=80 man quillomat 2>&1)
for want in QUILLOMAT_PROFILE_DIR "EXIT STATUS" OUTCOMES "location ~ /whatsapp_session"; do
  grep -qF -- "$want" <<<"$page" || { echo "package-check: man quillomat lacks \"$want\"" >&2; exit 1; }
done
echo "package-check: man quillomat renders ($(wc -l <<<"$page") lines)"

trap - EXIT
"${apt[@]}" purge quillomat
left=()
for p in /usr/bin/quillomat /usr/share/doc/quillomat /usr/share/man/man1/quillomat.1.gz; do
  [[ -e $p ]] && left+=("$p")
done
if dpkg-query -W quillomat >/dev/null 2>&1 || ((${#left[@]})); then
  echo "package-check: the package did not remove cleanly: ${left[*]:-dpkg still knows it}" >&2
  exit 1
fi
echo "package-check: installed, ran, removed"
