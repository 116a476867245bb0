#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need. Idempotent; run as root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: must run as root" >&2
  exit 1
fi

pkgs=(
  build-essential g++ cmake ninja-build pkg-config git ca-certificates
  libboost1.81-dev libboost-url1.81-dev libssl-dev libisal-dev libxxhash-dev
  nlohmann-json3-dev libyaml-cpp-dev libyaml-dev libpugixml-dev libfmt-dev uuid-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev lld
  attr curl openssl procps util-linux iproute2 kmod ccache rsync strace python3
)

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
# apt-get, waiting while another install holds the package manager's lock, up to
# ORVEK_APT_LOCK_WAIT seconds (600 by default) over all calls.
lock_wait=${ORVEK_APT_LOCK_WAIT:-600}
if ! [[ $lock_wait =~ ^[0-9]+$ ]]; then
  echo "setup: ORVEK_APT_LOCK_WAIT must be a whole number of seconds, not \"$lock_wait\"" >&2
  exit 2
fi
lock_wait=$((10#$lock_wait))
lock_deadline=$((SECONDS + lock_wait))
apt_get() {
  local err rc waiting=
  err=$(mktemp)
  while true; do
    rc=0
    LC_ALL=C apt-get "$@" 2>"$err" || rc=$?
    if [ "$rc" -eq 0 ] || ! grep -Eq 'Could not get lock|Unable to acquire the dpkg|Unable to lock' "$err"; then
      cat "$err" >&2
      rm -f "$err"
      return "$rc"
    fi
    local holder
    holder=$(grep -o -m1 'held by process .*' "$err" || echo "held by another process")
    if [ "$SECONDS" -ge "$lock_deadline" ]; then
      echo "setup: the package manager's lock is still $holder after ${lock_wait} s;" \
        "run setup again once that install has finished (ORVEK_APT_LOCK_WAIT sets the wait in seconds)" >&2
      rm -f "$err"
      return 1
    fi
    if [ -z "$waiting" ]; then
      echo "setup: waiting up to ${lock_wait} s for the package manager's lock, $holder" >&2
      waiting=1
    fi
    sleep 2
  done
}

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages of the test peers, pinned by their lock files.
for dir in "$root"/testing/*/; do
  if [ -f "$dir/package-lock.json" ]; then
    stamp="$dir/node_modules/.orvek-lock-sha"
    want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
    if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
      echo "setup: npm ci in ${dir#$root/}"
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
      echo "$want" > "$stamp"
    fi
  fi
done

# FUSE needs its device node; containers sometimes lack the module autoload.
if [ ! -e /dev/fuse ]; then
  modprobe fuse 2>/dev/null || true
fi
echo "setup: done"
