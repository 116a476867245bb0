#!/usr/bin/env bash
# build.sh <debug|release> [targets...]
# ORVEK_JOBS sets the compile jobs; by default one per core, as many as memory allows (a batch
# of sources takes up to 3 GB to compile). With ORVEK_BUILD_LOG=FILE the whole output goes to
# FILE, and a terminal sees only the build's progress, on one line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-debug}; shift || true
case "$kind" in
  debug) dir="$root/build/debug"; args=(-DCMAKE_BUILD_TYPE=Debug -DORVEK_SANITIZE=ON) ;;
  release) dir="$root/build/release"; args=(-DCMAKE_BUILD_TYPE=Release -DORVEK_SANITIZE=OFF) ;;
  *) echo "build.sh: unknown build kind $kind" >&2; exit 2 ;;
esac
jobs=${ORVEK_JOBS:-}
if [ -z "$jobs" ]; then
  jobs=$(nproc)
  mem_gib=$(awk '/^MemTotal:/ {print int($2 / 1048576)}' /proc/meminfo)
  by_mem=$((mem_gib / 3))
  [ "$by_mem" -lt 1 ] && by_mem=1
  [ "$by_mem" -lt "$jobs" ] && jobs=$by_mem
fi
# A configure run stamps a new version into the program, which then recompiles and relinks:
# configure only a new build tree or one last configured with other settings. Changes to the
# CMake files themselves are seen by the build step, which configures again on its own.
settings="-G Ninja ${args[*]} ${ORVEK_CMAKE_ARGS:-}"
stamp="$dir/.orvek-configured"
build() {
  if [ ! -f "$dir/build.ninja" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$settings" ]; then
    rm -f "$stamp"
    cmake -S "$root" -B "$dir" -G Ninja "${args[@]}" ${ORVEK_CMAKE_ARGS:-} >/dev/null
    mkdir -p "$dir"
    printf '%s\n' "$settings" >"$stamp"
  fi
  cmake --build "$dir" -j "$jobs" ${@:+--target "$@"}
}
if [ -n "${ORVEK_BUILD_LOG:-}" ]; then
  mkdir -p "$(dirname "$ORVEK_BUILD_LOG")"
  build "$@" 2>&1 | "$root/scripts/progress.sh" "$ORVEK_BUILD_LOG"
else
  build "$@"
fi
