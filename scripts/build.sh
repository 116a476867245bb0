#!/usr/bin/env bash
# build.sh <debug|release> [targets...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-debug}; shift || true
case "$kind" in
  debug) dir="$root/build/debug"; args=(-DCMAKE_BUILD_TYPE=Debug -DORVEK_SANITIZE=ON) ;;
  release) dir="$root/build/release"; args=(-DCMAKE_BUILD_TYPE=Release -DORVEK_SANITIZE=OFF) ;;
  *) echo "build.sh: unknown build kind $kind" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$dir" -G Ninja "${args[@]}" ${ORVEK_CMAKE_ARGS:-} >/dev/null
cmake --build "$dir" -j "${ORVEK_JOBS:-$(nproc)}" ${@:+--target "$@"}
