#!/usr/bin/env bash
# Builds Quillomat's OCI image from Debian packages alone, with no image
# registry: mmdebstrap makes a Debian 12 root file system (the minbase
# variant) holding Chromium, its ChromeDriver, tini, the CA certificates,
# lsof and the project's own .deb, and podman imports it as an image.
#
#   packaging/container/build.sh [--tag NAME] [--deb PATH]
#
#   --tag NAME   the image's name (default quillomat:{version})
#   --deb PATH   the package to install (default: build it with the release
#                preset and cpack, as scripts/package-check.sh does)
#
# Needs root (mmdebstrap's root mode, podman's rootful storage) and the
# packages of `scripts/setup.sh container`. The packages come from the
# machine's own Debian 12 apt sources when it has them, else from
# deb.debian.org.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

tag=
deb=
while (($#)); do
  case $1 in
    --tag) tag=${2:?--tag needs a name}; shift 2 ;;
    --deb) deb=${2:?--deb needs a path}; shift 2 ;;
    -h | --help) sed -n '2,17p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "build.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done

if [[ -z $deb ]]; then
  (cd "$ROOT"
   cmake --preset release
   cmake --build --preset release
   rm -rf build/release/package
   cpack --preset release)
  debs=("$ROOT"/build/release/package/quillomat_*_amd64.deb)
  [[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { echo "build.sh: no single .deb in build/release/package" >&2; exit 1; }
  deb=${debs[0]}
fi
[[ -f $deb ]] || { echo "build.sh: no package at $deb" >&2; exit 1; }
deb=$(realpath "$deb")
version=$(dpkg-deb -f "$deb" Version)
tag=${tag:-quillomat:$version}

# The machine's own mirrors for bookworm, its updates and its security
# fixes, as apt knows them; mmdebstrap's defaults where it has none.
mirrors=()
if command -v apt-get >/dev/null; then
  mapfile -t mirrors < <(apt-get indextargets --format '$(ORIGIN) $(IDENTIFIER) $(COMPONENT) $(RELEASE) $(REPO_URI)' |
    awk '$1 == "Debian" && $2 == "Packages" && $3 == "main" && $4 ~ /^bookworm(-updates|-security)?$/ {
           print "deb " $5 " " $4 " main" }' | sort -u)
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quillomat-image.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The last touches, on the new root ($1): the tool's user, who owns the web
# host's upload folder and, outside it, the browser profiles; then the
# package lists and apt's cache removed whole (mmdebstrap's own clean-up
# leaves apt's skeleton), the build machine's resolv.conf and host name
# (podman supplies both), and the empty file on which the automount hook
# mounted the .deb, with its folders.
{
  printf 'deb=%q\n' "${deb#/}"
  cat <<'EOF'
set -eu
root=$1
chroot "$root" sh -eu <<'USER'
groupadd --gid 10001 quillomat
useradd --uid 10001 --gid 10001 --home-dir /var/lib/quillomat --shell /usr/sbin/nologin quillomat
install -d -m 0755 /app /app/public
install -d -o quillomat -g quillomat -m 0755 /app/public/uploads
install -d -o quillomat -g quillomat -m 0700 /var/lib/quillomat /var/lib/quillomat/profiles
USER
rm -rf "$root"/var/lib/apt/lists/* "$root"/var/cache/apt/* "$root"/var/log/apt/* "$root"/var/log/*.log
rm -f "$root/etc/resolv.conf" "$root/etc/hostname" "$root/$deb"
cd "$root"
rmdir -p --ignore-fail-on-non-empty "${deb%/*}"
EOF
} >"$work/customize.sh"

echo "build.sh: root file system (mmdebstrap, bookworm, minbase) with $(basename "$deb")"
start=$SECONDS
# Documentation, manual pages and translations stay out, as in Debian's
# slim images, except the copyright files; the settings stay in the image,
# so an image built on this one leaves them out too. dbus-x11 is the
# session bus that GTK's settings backend asks for: without it apt picks
# dbus-user-session, which brings systemd. The automount hook makes the
# .deb visible to dpkg inside the new root; the merged-usr hook lays out
# /bin -> usr/bin itself, where Debian 12 would install usrmerge and perl.
mmdebstrap --variant=minbase --format=tar \
  --include=chromium,chromium-driver,tini,ca-certificates,lsof,dbus-x11,"$deb" \
  --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
  --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr \
  --skip=cleanup/apt \
  --dpkgopt=force-unsafe-io \
  --dpkgopt='path-exclude=/usr/share/doc/*' \
  --dpkgopt='path-include=/usr/share/doc/*/copyright' \
  --dpkgopt='path-exclude=/usr/share/man/*' \
  --dpkgopt='path-exclude=/usr/share/info/*' \
  --dpkgopt='path-exclude=/usr/share/locale/*' \
  --dpkgopt='path-include=/usr/share/locale/locale.alias' \
  --customize-hook="sh $(printf %q "$work/customize.sh") \"\$1\"" \
  bookworm "$work/rootfs.tar" "${mirrors[@]}"

echo "build.sh: importing $tag"
podman import \
  --change 'USER quillomat' \
  --change 'WORKDIR /var/lib/quillomat' \
  --change 'ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin' \
  --change 'ENV QUILLOMAT_PROFILE_DIR=/var/lib/quillomat/profiles' \
  --change 'ENTRYPOINT ["/usr/bin/tini", "--"]' \
  --change 'CMD ["sleep", "infinity"]' \
  --change 'LABEL org.opencontainers.image.title=Quillomat' \
  --change "LABEL org.opencontainers.image.version=$version" \
  --change 'LABEL org.opencontainers.image.description="Quillomat with Debian 12 Chromium and ChromeDriver; run the tool with podman exec or docker exec"' \
  --message "Quillomat $version from Debian packages" \
  "$work/rootfs.tar" "$tag" >/dev/null

size=$(podman image inspect --format '{{.Size}}' "$tag")
echo "build.sh: built $tag ($((size / 1000000)) MB) in $((SECONDS - start)) s"
