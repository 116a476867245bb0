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
  attr curl openssl procps util-linux iproute2 kmod ccache rsync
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
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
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
