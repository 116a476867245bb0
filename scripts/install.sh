#!/usr/bin/env bash
# install.sh [--replace-mount-link] [PREFIX]: sets up, builds the release program and installs
# it; run as root. PREFIX/bin (PREFIX is /usr/local by default) gets `orvek` and its mount
# helper `orvek-fusermount`, both without their debug information (the build tree keeps it);
# the helper is set-user-id root, as a mount by a user other than root needs it. /sbin/mount.orvek,
# the program that `mount -t orvek` and fstab entries of type orvek run, becomes a link to
# PREFIX/bin/orvek; a link that leads elsewhere is replaced only with --replace-mount-link.
#
# A set-user-id program, and a program that root runs for mount(8), must sit where only root
# can change them: PREFIX/bin and every directory above it must be root's and writable by
# nobody else (a directory with the sticky bit, such as /tmp, may be above it). So must the
# checkout and the build tree, whose files become that program: every file and directory in
# them and every directory above them.

# Refuses DIR when it or a directory above it belongs to a user other than root or is writable
# by another; a sticky directory may be above it (in one, only a file's owner renames or removes
# it). WHAT names the refused thing.
check_root_only() {
  local dir=$1 what=$2 d owner mode
  d=$dir
  while :; do
    if [ -e "$d" ]; then
      if [ -L "$d" ] || [ ! -d "$d" ]; then
        echo "install: $d is not a directory" >&2
        return 1
      fi
      owner=$(stat -c %u "$d")
      mode=$(stat -c %a "$d")
      if [ "$owner" -ne 0 ]; then
        echo "install: refusing $what: $d belongs to user $(stat -c %U "$d"), not root; a set-user-id helper from there could be replaced by them" >&2
        return 1
      fi
      if [ $((8#$mode & 8#022)) -ne 0 ] && { [ "$d" = "$dir" ] || [ $((8#$mode & 8#1000)) -eq 0 ]; }; then
        echo "install: refusing $what: $d is writable by users other than root (mode $mode)" >&2
        return 1
      fi
    fi
    [ "$d" = / ] && break
    d=$(dirname "$d")
  done
}

# Refuses a directory that another user could change, or that holds one such.
check_bin_dir() {
  check_root_only "$1" "$1"
}

# Refuses to build from trees (the checkout, the build tree) that another user could change.
check_checkout() {
  local tree real bad
  for tree in "$@"; do
    [ -e "$tree" ] || continue
    real=$(realpath "$tree")
    check_root_only "$real" "to build from $tree" || return 1
    # A symbolic link's own mode says nothing; its owner does.
    bad=$(find "$real" \( ! -user 0 -o \( ! -type l -perm /022 \) \) -print -quit)
    if [ -n "$bad" ]; then
      echo "install: refusing to build from $tree: $bad belongs to user $(stat -c %U "$bad") (mode $(stat -c %a "$bad")); every file there must be root's and writable by root alone" >&2
      return 1
    fi
  done
}

# Points LINK at TARGET. A link that leads elsewhere (or a file in its place) is replaced only
# when REPLACE is "yes"; the change is said.
place_mount_link() {
  local target=$1 link=$2 replace=$3 old
  if [ -L "$link" ]; then
    old=$(readlink "$link")
    if [ "$old" = "$target" ]; then
      return 0
    fi
  elif [ -e "$link" ]; then
    old="a file that is no link"
  else
    ln -sn "$target" "$link"
    echo "install: $link -> $target"
    return 0
  fi
  if [ "$replace" != yes ]; then
    echo "install: $link leads to $old, not $target; rerun with --replace-mount-link to point it here" >&2
    return 1
  fi
  ln -sfn "$target" "$link"
  echo "install: $link now leads to $target (it led to $old)"
}

main() {
  local root replace=no prefix bin log
  root=$(cd "$(dirname "$0")/.." && pwd)
  if [ "${1:-}" = --replace-mount-link ]; then
    replace=yes
    shift
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "install: must run as root" >&2
    exit 1
  fi
  prefix=$(realpath -m "${1:-/usr/local}")
  bin="$prefix/bin"
  # Before anything is built: a refusal costs nothing.
  check_bin_dir "$bin" || exit 1
  if [ -L /sbin/mount.orvek ] || [ -e /sbin/mount.orvek ]; then
    if [ "$(readlink /sbin/mount.orvek 2>/dev/null)" != "$bin/orvek" ] && [ "$replace" != yes ]; then
      place_mount_link "$bin/orvek" /sbin/mount.orvek no || exit 1
    fi
  fi

  check_checkout "$root" "$root/build/release" || exit 1

  "$root/scripts/setup.sh"

  log="$root/build/release.log"
  echo "install: building the release program (log in build/release.log)"
  if ! ORVEK_BUILD_LOG="$log" "$root/scripts/build.sh" release orvek orvek-fusermount; then
    tail -n 30 "$log" >&2
    exit 1
  fi

  cmake --install "$root/build/release" --prefix "$prefix" --strip >/dev/null
  # Again, now that the install made what was missing.
  check_bin_dir "$bin" || exit 1
  chown root:root "$bin/orvek-fusermount"
  chmod 4755 "$bin/orvek-fusermount"
  place_mount_link "$bin/orvek" /sbin/mount.orvek "$replace" || exit 1

  echo "install: $bin/orvek and $bin/orvek-fusermount (set-user-id root)"
  case ":$PATH:" in
    *":$bin:"*) ;;
    *) echo "install: $bin is not on PATH; add it: export PATH=\"$bin:\$PATH\"" ;;
  esac
}

# Sourced (by its test), it only defines the checks.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  umask 022
  main "$@"
fi
