#!/usr/bin/env bash
# Sets everything up, builds with the sanitizers and -Werror, and runs every test. Prints how
# long set-up, the build and the tests took, whether or not a step failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

phases=()
phase_start=$(date +%s)
phase_name=
begin() {
  phase_name=$1
  phase_start=$(date +%s)
}
end() {
  phases+=("$(printf '%-6s %5d s' "$phase_name" $(($(date +%s) - phase_start)))")
  phase_name=
}
report() {
  local rc=$?
  [ -n "$phase_name" ] && end
  echo "test.sh: time taken"
  for p in "${phases[@]}"; do echo "  $p"; done
  exit "$rc"
}
trap report EXIT

begin set-up
"$root/scripts/setup.sh"
end

# The benchmarks run against the release build (scripts/build.sh release, bench/mount_bench.sh);
# the tests do not need them.
begin build
ORVEK_CMAKE_ARGS="-DORVEK_WERROR=ON -DORVEK_BUILD_BENCH=OFF ${ORVEK_CMAKE_ARGS:-}" "$root/scripts/build.sh" debug
end

begin tests
cd "$root/build/debug"
ctest --output-on-failure -j"$(nproc)" ${ORVEK_CTEST_ARGS:-}
end
