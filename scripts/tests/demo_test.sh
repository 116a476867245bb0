#!/usr/bin/env bash
# The demo end to end with the built program (set-up and the build stood in for): it mounts,
# runs its workload and unmounts, and leaves the agent set-up in the home directory alone.
# Needs ORVEK_SOURCE_DIR, and ORVEK_BINARY_DIR with orvek built (ctest sets both); root and
# /dev/fuse.
source "$(dirname "$0")/harness.sh" demo-test

# A copy of the demo whose set-up and build do nothing and whose debug build is this one.
mkdir -p "$tmp/root/scripts" "$tmp/root/build" "$tmp/home"
cp "$src/scripts/demo.sh" "$src/scripts/bucket_contents.js" "$tmp/root/scripts/"
printf '#!/bin/sh\necho "setup: stood in for"\n' >"$tmp/root/scripts/setup.sh"
printf '#!/bin/sh\nexit 0\n' >"$tmp/root/scripts/build.sh"
chmod +x "$tmp/root/scripts/"*.sh
ln -s "$bin_dir" "$tmp/root/build/debug"
ln -s "$src/testing" "$tmp/root/testing"

begin "the demo runs its workload and installs no agent skill files into the home directory"
env -u ORVEK_ENDPOINT_URL -u ORVEK_BUCKET -u ORVEK_INSTALL_SKILL -u CLAUDE_CONFIG_DIR HOME="$tmp/home" \
  ORVEK_DEMO_BUILD=debug timeout 900 bash "$tmp/root/scripts/demo.sh" >"$tmp/demo.out" 2>&1
got=$?
[ "$got" -eq 0 ] || fail "status $got: $(tail -n 20 "$tmp/demo.out")"
grep -q '^identical$' "$tmp/demo.out" || fail "the workload did not read back what it wrote: $(tail -n 20 "$tmp/demo.out")"
grep -q 'ORVEK_INSTALL_SKILL=0' "$tmp/demo.out" || fail "the demo does not say that it leaves the skill files out"
left=$(cd "$tmp/home" && find . -mindepth 1 | head)
[ -z "$left" ] || fail "the home directory was changed: $left"

finish
