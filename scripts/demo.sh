#!/usr/bin/env bash
# The main job end to end: sets up, builds the release program, mounts a bucket with it as a
# daemon and runs a short workload of a coding agent in it; then shows what landed in the
# store (asked of the store, not of the mount), unmounts and stops the store.
#
# By default the bucket is a fresh one of the project's test store, started on a loopback
# port with its data in a temporary directory.
#
# A real store instead: set ORVEK_ENDPOINT_URL, ORVEK_ACCESS_KEY and ORVEK_SECRET_KEY (and
# ORVEK_SESSION_TOKEN, ORVEK_REGION when needed) and name the bucket as the first argument or
# in ORVEK_BUCKET. The workload then runs under a fresh prefix orvek-demo-<time>/ of that
# bucket and removes what it wrote before unmounting.
#
# ORVEK_DEMO_BUILD=debug uses the sanitizer build instead of the release build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${ORVEK_DEMO_BUILD:-release}

work=$(mktemp -d /tmp/orvek-demo.XXXXXX)
store_pid=
mounted=
cleanup() {
  set +e
  if [ -n "$mounted" ] && mountpoint -q "$work/mnt"; then umount -l "$work/mnt"; fi
  if [ -n "$store_pid" ]; then kill "$store_pid" 2>/dev/null; wait "$store_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "demo: setting up (scripts/setup.sh)"
# Only set-up's own lines reach the terminal (what it installs, a wait for the package lock).
if ! "$root/scripts/setup.sh" 2>&1 | tee "$work/setup.log" | grep --line-buffered '^setup: '; then
  cat "$work/setup.log" >&2
  exit 1
fi

echo "demo: building the $kind program (log in build/$kind.log; a first build takes a few minutes)"
if ! ORVEK_BUILD_LOG="$root/build/$kind.log" "$root/scripts/build.sh" "$kind" orvek; then
  tail -n 30 "$root/build/$kind.log" >&2
  exit 1
fi
orvek="$root/build/$kind/orvek/orvek"

if [ -n "${ORVEK_ENDPOINT_URL:-}" ]; then
  bucket=${1:-${ORVEK_BUCKET:-}}
  if [ -z "$bucket" ] || [ -z "${ORVEK_ACCESS_KEY:-}" ] || [ -z "${ORVEK_SECRET_KEY:-}" ]; then
    echo "demo: with ORVEK_ENDPOINT_URL, set ORVEK_ACCESS_KEY, ORVEK_SECRET_KEY and the bucket (argument or ORVEK_BUCKET)" >&2
    exit 2
  fi
  endpoint=$ORVEK_ENDPOINT_URL
  prefix="orvek-demo-$(date -u +%Y%m%dT%H%M%SZ)/"
  echo "demo: store $endpoint, bucket $bucket, prefix $prefix"
else
  bucket=demo
  prefix=
  export ORVEK_ACCESS_KEY=demo-access ORVEK_SECRET_KEY=demo-secret
  unset ORVEK_SESSION_TOKEN
  node "$root/testing/store/server.js" --port 0 --dir "$work/store" --buckets "$bucket" \
    --keys "$ORVEK_ACCESS_KEY:$ORVEK_SECRET_KEY" >"$work/store.log" 2>&1 &
  store_pid=$!
  for _ in $(seq 100); do
    grep -q '^READY ' "$work/store.log" 2>/dev/null && break
    sleep 0.1
  done
  port=$(sed -n 's/^READY //p' "$work/store.log")
  [ -n "$port" ] || { cat "$work/store.log" >&2; echo "demo: the test store did not start" >&2; exit 1; }
  endpoint="http://127.0.0.1:$port"
  echo "demo: test store on $endpoint with a fresh bucket \"$bucket\" (data in $work/store)"
fi

mnt="$work/mnt"
mkdir -p "$mnt" "$work/local" "$work/copy"
# A mount writes agent skill documents into $HOME; a demo leaves the real agent set-up alone.
echo "demo: mounting without installing agent skill files (ORVEK_INSTALL_SKILL=0)"
UNSTABLE_QUORVANITE_PID_FILE="$work/orvek.pid" ORVEK_INSTALL_SKILL=0 \
  "$orvek" --endpoint-url "$endpoint" ${ORVEK_REGION:+--region "$ORVEK_REGION"} --local "$work/local" \
  "s3://$bucket/$prefix" "$mnt"
mounted=1
daemon=$(cat "$work/orvek.pid")

step() { printf '\n$ %s\n' "$*"; (cd "$mnt" && eval "$*"); }

# The workload writes the same tree to a local copy, to compare what it reads back.
write_tree() {
  mkdir -p "$1/src"
  printf '# Notes\n\n- the parser drops empty lines\n- next: tests for the lexer\n' >"$1/NOTES.md"
  printf '#include "util.h"\n\nint main(void) { return twice(21) == 42 ? 0 : 1; }\n' >"$1/src/main.c"
  printf 'int twice(int x);\n' >"$1/src/util.h"
  printf '#include "util.h"\n\nint twice(int x) { return 2 * x; }\n' >"$1/src/util.c"
}
write_tree "$work/copy"

printf '\n$ write NOTES.md and src/{main.c,util.h,util.c}\n'
write_tree "$mnt"
step 'find . -path ./.orvek -prune -o -print | sort'
step 'ls -l src'
step 'cat NOTES.md'
printf '\n$ diff -r <local copy> .   (every file read back through the mount)\n'
diff -r --exclude=.orvek "$work/copy" "$mnt" && echo "identical"
step 'mv src/util.c src/twice.c && ls src'
step 'echo "reviewed: ok to merge" > .orvek/annot/NOTES.md/@review'
step 'ls .orvek/annot/NOTES.md && cat .orvek/annot/NOTES.md/@review'

printf '\nIn the store (listed with signed requests to %s, not through the mount):\n' "$endpoint"
node "$root/scripts/bucket_contents.js" "$endpoint" "$bucket" "$prefix"

if [ -n "$prefix" ]; then
  (cd "$mnt" && rm -rf NOTES.md src)
fi
umount "$mnt"
mounted=
for _ in $(seq 100); do kill -0 "$daemon" 2>/dev/null || break; sleep 0.1; done
printf '\ndemo: unmounted %s; done\n' "$mnt"
