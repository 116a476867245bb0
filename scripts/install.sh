#!/usr/bin/env bash
# install.sh [PREFIX]: sets up, builds the release program and installs it; run as root.
# PREFIX/bin (PREFIX is /usr/local by default) gets `orvek` and its mount helper
# `orvek-fusermount`, both without their debug information (the build tree keeps it); the
# helper is set-user-id root, as a mount by a user other than root needs it. /sbin/mount.orvek,
# the program that `mount -t orvek` and fstab entries of type orvek run, becomes a link to
# PREFIX/bin/orvek.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "install: must run as root" >&2
  exit 1
fi
prefix=$(realpath -m "${1:-/usr/local}")
bin="$prefix/bin"

"$root/scripts/setup.sh"

log="$root/build/release.log"
echo "install: building the release program (log in build/release.log)"
if ! ORVEK_BUILD_LOG="$log" "$root/scripts/build.sh" release orvek orvek-fusermount; then
  tail -n 30 "$log" >&2
  exit 1
fi

cmake --install "$root/build/release" --prefix "$prefix" --strip >/dev/null
chown root:root "$bin/orvek-fusermount"
chmod 4755 "$bin/orvek-fusermount"
ln -sfn "$bin/orvek" /sbin/mount.orvek

echo "install: $bin/orvek, $bin/orvek-fusermount (set-user-id root) and /sbin/mount.orvek -> $bin/orvek"
case ":$PATH:" in
  *":$bin:"*) ;;
  *) echo "install: $bin is not on PATH; add it: export PATH=\"$bin:\$PATH\"" ;;
esac
