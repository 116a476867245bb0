#!/usr/bin/env bash
# Sets everything up, builds with the sanitizers and -Werror, and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
ORVEK_CMAKE_ARGS="-DORVEK_WERROR=ON ${ORVEK_CMAKE_ARGS:-}" "$root/scripts/build.sh" debug
cd "$root/build/debug"
ctest --output-on-failure -j"$(nproc)" ${ORVEK_CTEST_ARGS:-}
