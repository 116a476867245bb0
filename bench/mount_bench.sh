#!/usr/bin/env bash
# The mounted program against the project's test store: each figure beside its direct
# counterpart on the same store in the same run, and their ratio. First with the store as it
# answers on loopback, then with it modelling a remote store (first-byte latency and a
# bandwidth cap per connection). Not run in CI: it takes minutes, needs root and /dev/fuse,
# and says something only on a quiet machine.
#
# Usage: bench/mount_bench.sh [--no-build] [--build-type release|debug] [--program PATH]
#                             [--baseline-program PATH [--baseline-name COMMIT]] [--size-mib N]
#                             [--objects N] [--files N] [--remote-only | --local-only]
# A debug build (sanitizers) gives the same request counts and slower times. --program times
# another build of the program (no build then). --baseline-program names the build that small
# sqlite transactions are held against (a release build of an earlier commit, which
# --baseline-name names in the row); without it that row is skipped.
# ORVEK_BENCH_DIR picks the working directory (the cache's filesystem); default under $TMPDIR.
# ORVEK_BENCH_MOUNT_ARGS adds arguments to every mount (e.g. --local-size 8Gi, where the
# filesystem is too full for the cache to admit entries by its own measure).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

build=1 build_type=release size_mib=1024 objects=10000 files=1000 rounds="loopback remote" program='' baseline=''
baseline_name=''
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) build=0 ;;
    --build-type) build_type=$2; shift ;;
    --program) program=$2; build=0; shift ;;
    --baseline-program) baseline=$2; shift ;;
    --baseline-name) baseline_name=$2; shift ;;
    --size-mib) size_mib=$2; shift ;;
    --objects) objects=$2; shift ;;
    --files) files=$2; shift ;;
    --remote-only) rounds=remote ;;
    --local-only) rounds=loopback ;;
    *) echo "mount_bench: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
remote_first_byte_ms=20 remote_mbps=80

if [ "$build" = 1 ]; then
  ORVEK_JOBS=${ORVEK_JOBS:-3} "$root/scripts/build.sh" "$build_type" orvek >&2
fi
orvek=${program:-$root/build/$build_type/orvek/orvek}
[ -x "$orvek" ] || { echo "mount_bench: $orvek is not built" >&2; exit 1; }
[ -z "$baseline" ] || [ -x "$baseline" ] || { echo "mount_bench: $baseline is not a program" >&2; exit 1; }
for tool in curl node git dd sqlite3 cc; do
  command -v "$tool" >/dev/null || { echo "mount_bench: $tool is missing" >&2; exit 1; }
done
if [ ! -d "$root/bench/node_modules/@aws-sdk/client-s3" ]; then
  (cd "$root/bench" && npm ci --no-audit --no-fund --loglevel=error) >&2
fi
if [ ! -d "$root/testing/store/node_modules" ]; then
  (cd "$root/testing/store" && npm ci --no-audit --no-fund --loglevel=error) >&2
fi

work=$(mktemp -d "${ORVEK_BENCH_DIR:-${TMPDIR:-/tmp}}/orvek-mount-bench.XXXXXX")
mnt=$work/mnt
mkdir -p "$mnt" "$work/store"
export ORVEK_ACCESS_KEY=AKIDBENCH ORVEK_SECRET_KEY=bench-secret-key
bucket=bucket
mount_pid='' store_pid=''

cleanup() {
  set +e
  if mountpoint -q "$mnt"; then umount "$mnt" || umount -l "$mnt"; fi
  [ -n "$mount_pid" ] && wait "$mount_pid" 2>/dev/null
  if [ -n "$store_pid" ]; then kill "$store_pid"; wait "$store_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The store runs while our end of its stdin is open, so it ends with this script however it ends.
mkfifo "$work/store.in"
node "$root/testing/store/server.js" --port 0 --dir "$work/store" --keys "$ORVEK_ACCESS_KEY:$ORVEK_SECRET_KEY" \
  --buckets "$bucket" --watch-stdin <"$work/store.in" >"$work/store.out" 2>"$work/store.log" &
store_pid=$!
exec {store_in}>"$work/store.in"
port=''
for _ in $(seq 1 100); do
  port=$(sed -n 's/^READY \([0-9]*\)$/\1/p' "$work/store.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/store.log" >&2; echo "mount_bench: the store did not start" >&2; exit 1; }
endpoint=http://127.0.0.1:$port

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.6f", b - a }'; }
calc() { awk "BEGIN { printf \"%.6f\", $* }"; }
s3curl() { curl -sS -f --aws-sigv4 aws:amz:us-east-1:s3 --user "$ORVEK_ACCESS_KEY:$ORVEK_SECRET_KEY" "$@"; }
admin() { curl -sS -f -X POST -H 'Content-Type: application/json' -d "$2" "$endpoint/__admin/$1" >/dev/null; }
log() { echo "mount_bench: $(date +%T) $*" >&2; }

mount_fresh() {  # a new mount with an empty local directory: nothing cached; $1: the program, if not ours
  local local_dir=$work/local.$RANDOM$RANDOM
  mkdir -p "$local_dir"
  # shellcheck disable=SC2086
  "${1:-$orvek}" --foreground --endpoint-url "$endpoint" --local "$local_dir" ${ORVEK_BENCH_MOUNT_ARGS:-} "s3://$bucket/" "$mnt" \
    >"$work/mount.log" 2>&1 &
  mount_pid=$!
  for _ in $(seq 1 200); do
    mountpoint -q "$mnt" && return 0
    kill -0 "$mount_pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$work/mount.log" >&2
  echo "mount_bench: the mount did not come up" >&2
  exit 1
}
unmount() {
  log "unmounting"; umount "$mnt"
  wait "$mount_pid" || log "the mount exited with $?"
  mount_pid=''
  rm -rf "$work"/local.*
}

# The data: one file of random bytes, a local copy on the cache's filesystem, the objects.
log "preparing data in $work"
head -c "$((size_mib << 20))" /dev/urandom >"$work/src.bin"
cp "$work/src.bin" "$work/local-copy.bin"
s3curl -o /dev/null -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' -T "$work/src.bin" "$endpoint/$bucket/big.bin"
node --no-warnings "$root/bench/mount_bench.js" populate "$endpoint" "$bucket" many/ "$objects" 128
ttfb_objects=5
head -c $((1 << 20)) /dev/urandom >"$work/mib.bin"
for i in $(seq 1 $((2 * ttfb_objects))); do
  s3curl -o /dev/null -T "$work/mib.bin" "$endpoint/$bucket/ttfb/o$i"
done
mkdir -p "$work/tree"
git -C "$root" archive HEAD orvek-fs orvek/src | tar -x -C "$work/tree"
tree_files=$(find "$work/tree" -type f | wc -l)
# What programs that open files read-write do: a database of 500,000 rows, a file read in small
# pieces or through a mapping, a file an editor rewrites in place.
cc -O2 -o "$work/io" "$root/bench/mount_bench_io.c"
sqlite3 "$work/db.sqlite" "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);
  WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 500000)
  INSERT INTO t SELECT x, hex(randomblob(50)) FROM c;"
db_mb=$(awk -v b="$(stat -c %s "$work/db.sqlite")" 'BEGIN { printf "%.1f", b / 1e6 }')
s3curl -o /dev/null -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' -T "$work/db.sqlite" "$endpoint/$bucket/db.sqlite"
head -c $((64 << 20)) "$work/src.bin" >"$work/f64.bin"
s3curl -o /dev/null -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' -T "$work/f64.bin" "$endpoint/$bucket/f64.bin"
head -c $((2 << 20)) /dev/urandom >"$work/edit.bin"
sqlite_transactions=500
for i in $(seq 1 "$sqlite_transactions"); do
  echo "BEGIN; INSERT INTO t(v) VALUES ('row $i'); COMMIT;"
done >"$work/inserts.sql"

export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@localhost GIT_COMMITTER_NAME=bench \
  GIT_COMMITTER_EMAIL=bench@localhost GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null

# The agent's loop, step by step.
loop_steps=(copy init+add commit status grep find edit+commit status)
agent_step() (  # $1: the directory to work in, $2: the step
  d=$1/proj
  [ "$2" = copy ] && exec cp -r "$work/tree" "$d"
  cd "$d"
  case $2 in
    init+add) git init -q -b main && git add -A ;;
    commit) git commit -q -m 'first' ;;
    status) git status --porcelain >/dev/null ;;
    grep) grep -r -l 'namespace' . >/dev/null ;;
    find) find . -name '*.cpp' >/dev/null ;;
    edit+commit)
      for f in $(find . -path ./.git -prune -o -name '*.hpp' -print | sort | head -10); do
        echo '// edited' >>"$f"
      done
      git commit -q -a -m 'edit' ;;
  esac
)
# The store's request log grows by one entry per request.
log_length() { curl -sS -f "$endpoint/__admin/log" | grep -o '"method":"' | wc -l; }
agent_loop() {  # $1: the directory; $2: a file for the store's log length after each step, or none
  local step t0 total=0
  for step in "${loop_steps[@]}"; do
    t0=$(now); agent_step "$1" "$step"; total=$(calc "$total + $(since "$t0")")
    if [ -n "${2:-}" ]; then echo "$step $(log_length)" >>"$2"; fi
  done
  echo "$total"
}

list_pages() {  # every page of the listing of many/, one after another
  # curl signs the query as written: its parameters go in sorted order.
  local query='delimiter=%2F&list-type=2&prefix=many%2F' page token
  while :; do
    page=$(s3curl "$endpoint/$bucket?$query")
    token=$(printf '%s' "$page" | sed -n 's:.*<NextContinuationToken>\([^<]*\)</NextContinuationToken>.*:\1:p')
    [ -n "$token" ] || break
    token=${token//+/%2B}; token=${token//\//%2F}; token=${token//=/%3D}
    query="continuation-token=$token&delimiter=%2F&list-type=2&prefix=many%2F"
  done
}

# The median of the numbers given one a line; nothing when none was measured.
median() { sort -g | awk 'NF { v[++n] = $1 } END { if (n) print (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }'; }
# The median of the rounds given as arguments; nothing when a round failed (measured nothing),
# so that its row counts as missed.
median_of() { [[ " $* " == *"  "* ]] || printf '%s\n' "$@" | median; }

# The store's requests since its log was cleared, by kind (see mount_bench.js): kind_count GET.
take_kinds() {
  curl -sS -f "$endpoint/__admin/log" >"$work/kinds-log.json"
  node --no-warnings "$root/bench/mount_bench.js" kinds "$work/kinds-log.json" >"$work/kinds"
}
kind_count() { awk -v k="$1" '$1 == k { print $2 }' "$work/kinds"; }
# The seconds of the database's two scans and its quick_check, one a line; $2: -readonly or none.
sqlite_steps() {
  printf '.timer on\nSELECT count(*), sum(length(v)) FROM t;\nSELECT count(*), sum(length(v)) FROM t;\nPRAGMA quick_check;\n' |
    sqlite3 ${2:-} "$1" | sed -n 's/^Run Time: real \([0-9.]*\).*/\1/p'
}

rows=()
row() {  # figure, orvek, counterpart, ratio, goal text, met
  rows+=("$(printf '%-44s | %14s | %14s | %7s | %-22s | %s' "$@")")
}
rate() { calc "$size_mib / $1"; }  # MiB/s of the big file
fmt_rate() { printf '%.0f MiB/s' "$1"; }
fmt_s() { printf '%.3f s' "$1"; }
fmt_ms() { printf '%.2f ms' "$(calc "$1 * 1000")"; }
ge() { awk -v a="$1" -v b="$2" 'BEGIN { print (a >= b) ? "yes" : "NO" }'; }

store_model() {  # $1: loopback or remote
  if [ "$1" = remote ]; then
    admin config "{\"firstByteMs\": $remote_first_byte_ms, \"connectionMbps\": $remote_mbps}"
  else
    admin config '{"firstByteMs": 0, "connectionMbps": 0}'
  fi
}

# A row of two times in seconds, ours and the counterpart's, met when their ratio is at most $5.
time_ratio_row() {  # figure, ours, counterpart, counterpart's name, largest ratio
  local ratio
  # A step that failed measured nothing, and counts as missed.
  if ! awk -v a="$2" -v b="$3" 'BEGIN { exit !(a + 0 > 0 && b + 0 > 0) }'; then
    row "$1" "${2:-failed}" "${3:-failed}" "" "$4; <= ${5}x" NO
    return
  fi
  ratio=$(calc "$2 / $3")
  row "$1" "$(fmt_s "$2")" "$(fmt_s "$3")" "$(printf '%.2fx' "$ratio")" "$4; <= ${5}x" "$(ge "$5" "$ratio")"
}

# The seconds the I/O helper takes for its arguments on a mount of its own, with nothing local.
io_on_fresh_mount() {
  mount_fresh
  "$work/io" "$@" | cut -d' ' -f1
  unmount
}

# Programs that open a file read-write and read it cost what the same reads cost through a
# read-only open (a fresh mount for each: nothing of the file is local); a version this mount
# stored is not fetched back; a reader at random costs what reading the file whole costs.
read_write_rows() {  # $1: loopback or remote
  local kind=$1 t t0 ro rw i
  log "$kind: sqlite"
  # Steps this short now and then run at half speed for reasons outside the mount (on a local
  # disk too, with the pages in memory): each is the median of three rounds.
  local r ro_runs=() rw_runs=()
  for r in 1 2 3; do
    mount_fresh
    ro_runs+=("$(sqlite_steps "$mnt/db.sqlite" -readonly | paste -sd' ')")
    unmount
    mount_fresh
    rw_runs+=("$(sqlite_steps "$mnt/db.sqlite" | paste -sd' ')")
    unmount
  done
  log "$kind: sqlite rounds, read-only: ${ro_runs[*]}; read-write: ${rw_runs[*]}"
  local steps=("first scan" "second scan" "quick_check")
  for i in 0 1 2; do
    ro=$(printf '%s\n' "${ro_runs[@]}" | awk -v f=$((i + 1)) '{ print $f }' | median)
    rw=$(printf '%s\n' "${rw_runs[@]}" | awk -v f=$((i + 1)) '{ print $f }' | median)
    time_ratio_row "sqlite ($db_mb MB) read-write: ${steps[$i]}" "$rw" "$ro" read-only 1.5
  done

  log "$kind: reads through O_RDWR"
  ro=$(io_on_fresh_mount seq "$mnt/f64.bin" 8192 ro)
  rw=$(io_on_fresh_mount seq "$mnt/f64.bin" 8192 rw)
  time_ratio_row "64 MiB in 8 KiB reads through O_RDWR" "$rw" "$ro" O_RDONLY 1.5

  log "$kind: editor"
  for i in 1 2; do
    s3curl -o /dev/null -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' -T "$work/edit.bin" "$endpoint/$bucket/edit-$kind-$i.bin"
  done
  mount_fresh
  ro=$("$work/io" editor "$mnt/edit-$kind-1.bin" 2000 two | cut -d' ' -f1)
  rw=$("$work/io" editor "$mnt/edit-$kind-2.bin" 2000 one | cut -d' ' -f1)
  unmount
  time_ratio_row "editor: 2000 x 4 KiB pread+pwrite, O_RDWR" "$rw" "$ro" "reads via O_RDONLY" 1.5

  log "$kind: appends"
  mount_fresh
  admin reset '{}'
  store_model "$kind"
  t0=$(now)
  for i in $(seq 1 2000); do echo "line $i" >>"$mnt/log-$kind"; done
  t=$(since "$t0")
  take_kinds
  unmount
  local gets puts
  gets=$(kind_count GET)
  puts=$(($(kind_count PUT) + $(kind_count MPU)))
  row "2000 appends (>>) to one file" "$(fmt_s "$t")" "$gets GET, $puts PUT" "" "GETs <= 1 per 20 appends" \
    "$(ge 100 "$gets")"

  log "$kind: reads at random through a mapping"
  # The median of three rounds each, alternating: one cold fetch of the file varies by a third.
  local whole=() mapped=()
  for r in 1 2 3; do
    whole+=("$(io_on_fresh_mount seq "$mnt/f64.bin" 1048576 ro)")
    mapped+=("$(io_on_fresh_mount mapped "$mnt/f64.bin" 1000 rw)")
  done
  log "$kind: mapping rounds, whole: ${whole[*]}; mapped: ${mapped[*]}"
  ro=$(printf '%s\n' "${whole[@]}" | median)
  rw=$(printf '%s\n' "${mapped[@]}" | median)
  time_ratio_row "1000 random 4 KiB reads of a mapping, O_RDWR" "$rw" "$ro" "read whole (64 MiB)" 1.5
}

# The seconds of the small transactions on a new database in WAL mode, on a mount of its own.
sqlite_inserts() {  # $1: the program; $2: the database's name
  local t0 t
  mount_fresh "$1"
  sqlite3 "$mnt/$2.sqlite" 'PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);' >/dev/null
  t0=$(now)
  sqlite3 "$mnt/$2.sqlite" <"$work/inserts.sql" && t=$(since "$t0")
  unmount
  echo "${t:-}"
}

# Small writes through an open that can read cost what they cost through a write-only one: the
# kernel asks the mount nothing more per write. Small sqlite transactions, which write and read
# through such opens, cost what they cost before those opens went through the kernel's pages.
write_rows() {  # $1: loopback or remote
  local kind=$1 r rw=() wo=() ours=() theirs=()
  log "$kind: small writes"
  # The median of five rounds each, alternating, on one mount.
  mount_fresh
  for r in 1 2 3 4 5; do
    rw+=("$("$work/io" writes "$mnt/small-writes-$kind-rw-$r" 4000 rw | cut -d' ' -f1)")
    wo+=("$("$work/io" writes "$mnt/small-writes-$kind-wo-$r" 4000 wo | cut -d' ' -f1)")
  done
  unmount
  log "$kind: small writes rounds, O_RDWR: ${rw[*]}; O_WRONLY: ${wo[*]}"
  time_ratio_row "4000 x 100 B writes through O_RDWR" "$(printf '%s\n' "${rw[@]}" | median)" \
    "$(printf '%s\n' "${wo[@]}" | median)" O_WRONLY 1.1

  if [ -z "$baseline" ]; then
    log "$kind: no --baseline-program, so no row of sqlite transactions"
    return
  fi
  log "$kind: sqlite transactions"
  # Five rounds, each build first in turn, on a mount of its own each time: one round's times
  # vary by a fifth on a busy machine.
  for r in 1 2 3 4 5; do
    if [ $((r % 2)) = 1 ]; then
      ours+=("$(sqlite_inserts "$orvek" "inserts-$kind-$r-ours")")
      theirs+=("$(sqlite_inserts "$baseline" "inserts-$kind-$r-base")")
    else
      theirs+=("$(sqlite_inserts "$baseline" "inserts-$kind-$r-base")")
      ours+=("$(sqlite_inserts "$orvek" "inserts-$kind-$r-ours")")
    fi
  done
  log "$kind: sqlite transaction rounds, ours: ${ours[*]}; ${baseline_name:-baseline}: ${theirs[*]}"
  time_ratio_row "sqlite WAL: $sqlite_transactions one-row transactions" "$(median_of "${ours[@]}")" \
    "$(median_of "${theirs[@]}")" "build ${baseline_name:-baseline}" 1.1
}

# A database made on the mount, then read at 2,000 scattered rows: the seconds of the reads.
# $1: the database; $2: "new" makes it and reads through the connection that made it,
# "-readonly" reads it through a new read-only connection.
point_reads() {
  local make=''
  if [ "$2" = new ]; then
    make="CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);
WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000)
  INSERT INTO t SELECT x, hex(randomblob(50)) FROM c;"
  fi
  printf '%s\n.timer on\n%s\n' "$make" \
    'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000)
       SELECT sum((SELECT length(v) FROM t WHERE id = (x * 7919) % 200000 + 1)) FROM c;' |
    sqlite3 $([ "$2" = new ] || echo -readonly) "$1" | sed -n 's/^Run Time: real \([0-9.]*\).*/\1/p' | tail -1
}

# Reads through the descriptor that made a file, or the connection that made a database, cost
# what they cost through a read-only open of it made afterwards (the kernel's pages or the local
# copy answer them, not a request each).
created_rows() {  # $1: loopback or remote
  local kind=$1 r out new_whole=() new_random=() ro_whole=() ro_random=() own=() ro=()
  log "$kind: reads through the creating descriptor"
  # The median of five rounds each, alternating, on one mount: a round takes a few tens of
  # milliseconds, so one busy moment moves one round by a third.
  mount_fresh
  for r in 1 2 3 4 5; do
    out=$("$work/io" readback "$mnt/readback-$kind-$r" 64 new)
    new_whole+=("$(echo "$out" | cut -d' ' -f1)")
    new_random+=("$(echo "$out" | cut -d' ' -f2)")
    out=$("$work/io" readback "$mnt/readback-$kind-$r" 64 ro)
    ro_whole+=("$(echo "$out" | cut -d' ' -f1)")
    ro_random+=("$(echo "$out" | cut -d' ' -f2)")
  done
  log "$kind: read back rounds, same descriptor: ${new_whole[*]} / ${new_random[*]}; read-only: ${ro_whole[*]} / ${ro_random[*]}"
  time_ratio_row "64 MiB written 4 KiB at a time, read back" "$(median_of "${new_whole[@]}")" \
    "$(median_of "${ro_whole[@]}")" "O_RDONLY open" 1.2
  time_ratio_row "  then 4000 random 4 KiB preads" "$(median_of "${new_random[@]}")" "$(median_of "${ro_random[@]}")" \
    "O_RDONLY open" 1.2
  log "$kind: a new database read through its own connection"
  for r in 1 2 3; do
    own+=("$(point_reads "$mnt/made-$kind-$r.sqlite" new)")
    ro+=("$(point_reads "$mnt/made-$kind-$r.sqlite" -readonly)")
  done
  unmount
  log "$kind: point read rounds, own connection: ${own[*]}; read-only: ${ro[*]}"
  time_ratio_row "new sqlite db: 2000 point reads, own conn." "$(median_of "${own[@]}")" "$(median_of "${ro[@]}")" \
    "read-only connection" 1.2
}

# A script that sends its output to a log with `exec >log 2>&1` and runs 200 commands, each
# writing a line: every command inherits the log and closes it at its exit. Its time beside the
# same on the local disk and, with --baseline-program, beside that build; the store's uploads of
# the log (the most of any round).
redirect_rows() {  # $1: loopback or remote
  local kind=$1 r t0 n puts=0 ours=() theirs=() disk=()
  log "$kind: a script's commands writing through exec >log"
  printf '%s\n' 'exec >"$1" 2>&1' 'for i in $(seq 1 200); do /bin/echo "command $i"; done' >"$work/redirect.sh"
  # Three rounds, alternating; each on a mount of its own.
  for r in 1 2 3; do
    t0=$(now); sh "$work/redirect.sh" "$work/redirect-$r.log"; disk+=("$(since "$t0")")
    mount_fresh
    admin reset '{}'
    store_model "$kind"
    t0=$(now); sh "$work/redirect.sh" "$mnt/redirect-$kind-$r.log"; ours+=("$(since "$t0")")
    take_kinds
    unmount
    n=$(($(kind_count PUT) + $(kind_count MPU)))
    [ "$n" -gt "$puts" ] && puts=$n
    if [ -n "$baseline" ]; then
      mount_fresh "$baseline"
      store_model "$kind"
      t0=$(now); sh "$work/redirect.sh" "$mnt/redirect-$kind-$r-base.log"; theirs+=("$(since "$t0")")
      unmount
    fi
  done
  log "$kind: exec >log rounds, ours: ${ours[*]}; local disk: ${disk[*]}; ${baseline_name:-baseline}: ${theirs[*]:-}"
  local t
  t=$(median_of "${ours[@]}")
  row "exec >log 2>&1, 200 commands: uploads" "$puts PUT" "$(fmt_s "$(median_of "${disk[@]}")")" \
    "$(printf '%.2fx' "$(calc "$t / $(median_of "${disk[@]}")")")" "local disk; <= 2 PUT" "$(ge 2 "$puts")"
  if [ -z "$baseline" ]; then
    log "$kind: no --baseline-program, so no row of the script's time against it"
    return
  fi
  time_ratio_row "  its time" "$t" "$(median_of "${theirs[@]}")" "build ${baseline_name:-baseline}" 1.2
}

round() {  # $1: loopback or remote
  local kind=$1 t t0 ours theirs ratio
  rows=()
  store_model "$kind"
  local load_before
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)

  # Cold sequential read.
  log "$kind: cold read"
  t0=$(now); s3curl -o /dev/null "$endpoint/$bucket/big.bin"; t=$(since "$t0")
  theirs=$(rate "$t")
  mount_fresh
  t0=$(now); dd if="$mnt/big.bin" of=/dev/null bs=1M status=none; t=$(since "$t0")
  ours=$(rate "$t")
  ratio=$(calc "$ours / $theirs")
  local cold_goal=0.95
  [ "$kind" = remote ] && cold_goal=3
  row "cold sequential read of ${size_mib} MiB" "$(fmt_rate "$ours")" "$(fmt_rate "$theirs")" \
    "$(printf '%.2fx' "$ratio")" "curl GET; >= ${cold_goal}x" "$(ge "$ratio" "$cold_goal")"

  # Warm read: the kernel's pages of the mounted file are dropped, so the read goes to the
  # mount's local cache; the local file is read warm, as the cache's file is.
  log "$kind: warm read"
  # The cold read fills the cache only when its populate kept up; otherwise this read is cold too.
  local cached=0 warm_figure=warm
  for _ in $(seq 1 40); do
    cached=$(find "$work"/local.* -name '*.data' -size "$((size_mib << 20))c" 2>/dev/null | wc -l || true)
    [ "$cached" -gt 0 ] && break
    sleep 0.05
  done
  [ "$cached" -gt 0 ] || warm_figure='second (not cached)'
  dd if="$mnt/big.bin" iflag=nocache count=0 status=none
  dd if="$work/local-copy.bin" of=/dev/null bs=1M status=none
  t0=$(now); dd if="$work/local-copy.bin" of=/dev/null bs=1M status=none; t=$(since "$t0")
  theirs=$(rate "$t")
  t0=$(now); dd if="$mnt/big.bin" of=/dev/null bs=1M status=none; t=$(since "$t0")
  ours=$(rate "$t")
  ratio=$(calc "$ours / $theirs")
  row "$warm_figure read of the same file" "$(fmt_rate "$ours")" "$(fmt_rate "$theirs")" \
    "$(printf '%.2fx' "$ratio")" "local dd; >= 0.8x" "$(ge "$ratio" 0.8)"

  # Sequential write until close returns.
  log "$kind: write"
  t0=$(now)
  s3curl -o /dev/null -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' -T "$work/src.bin" "$endpoint/$bucket/put-$kind.bin"
  t=$(since "$t0")
  theirs=$(rate "$t")
  t0=$(now); dd if="$work/src.bin" of="$mnt/dd-$kind.bin" bs=1M status=none; t=$(since "$t0")
  ours=$(rate "$t")
  ratio=$(calc "$ours / $theirs")
  row "dd bs=1M write of ${size_mib} MiB until close" "$(fmt_rate "$ours")" "$(fmt_rate "$theirs")" \
    "$(printf '%.2fx' "$ratio")" "curl -T PUT; >= 0.9x" "$(ge "$ratio" 0.9)"
  rm -f "$mnt/dd-$kind.bin"

  # Small files, each created, written and closed, one after another.
  log "$kind: small files"
  t=$(node --no-warnings "$root/bench/mount_bench.js" sdk-puts "$endpoint" "$bucket" "sdk-$kind/" "$files" 4096)
  theirs=$(calc "$files / $t")
  mkdir "$mnt/small-$kind"
  t=$(node --no-warnings "$root/bench/mount_bench.js" fs-writes "$mnt/small-$kind" "$files" 4096)
  ours=$(calc "$files / $t")
  ratio=$(calc "$ours / $theirs")
  row "$files files of 4 KiB written and closed" "$(printf '%.0f files/s' "$ours")" \
    "$(printf '%.0f files/s' "$theirs")" "$(printf '%.2fx' "$ratio")" "SDK PUTs; >= 0.9x" "$(ge "$ratio" 0.9)"
  unmount

  # Cold listing.
  log "$kind: listing"
  list_pages
  t0=$(now); list_pages; theirs=$(since "$t0")
  mount_fresh
  t0=$(now); ls -l "$mnt/many" >/dev/null; ours=$(since "$t0")
  ratio=$(calc "$ours / $theirs")
  row "cold ls -l of $objects objects" "$(fmt_s "$ours")" "$(fmt_s "$theirs")" "$(printf '%.2fx' "$ratio")" \
    "curl pages; <= 1.5x time" "$(ge 1.5 "$ratio")"

  # Time to first byte: the median over several objects, each read once, their names given by
  # a listing of their directory (as an agent lists, then reads).
  log "$kind: first byte"
  local i files_a=() files_b=()
  for i in $(seq 1 "$ttfb_objects"); do
    files_a+=("$mnt/ttfb/o$i")
    files_b+=("$endpoint/$bucket/ttfb/o$((ttfb_objects + i))")
  done
  theirs=$(for u in "${files_b[@]}"; do s3curl -o /dev/null -w '%{time_starttransfer}\n' "$u"; done | median)
  local limit looked_up
  limit=$(calc "1.2 * $theirs + 0.002")
  ls "$mnt/ttfb" >/dev/null
  ours=$(node --no-warnings "$root/bench/mount_bench.js" first-byte "${files_a[@]}" | median)
  ratio=$(calc "$ours / $theirs")
  row "first byte of a 1 MiB object a listing named" "$(fmt_ms "$ours")" "$(fmt_ms "$theirs")" "$(printf '%.2fx' "$ratio")" \
    "curl; <= 1.2x + 2 ms" "$(ge "$limit" "$ours")"
  # The same with the name looked up beforehand: what the read itself costs.
  files_a=()
  for i in $(seq 1 "$ttfb_objects"); do files_a+=("$mnt/ttfb/o$((ttfb_objects + i))"); done
  stat "${files_a[@]}" >/dev/null
  looked_up=$(node --no-warnings "$root/bench/mount_bench.js" first-byte "${files_a[@]}" | median)
  ratio=$(calc "$looked_up / $theirs")
  row "  the same, name already looked up" "$(fmt_ms "$looked_up")" "$(fmt_ms "$theirs")" \
    "$(printf '%.2fx' "$ratio")" "curl; <= 1.2x + 2 ms" "$(ge "$limit" "$looked_up")"

  # The agent's loop on a source tree, with the store's requests counted from its log (cleared
  # first, which also resets the store's settings).
  log "$kind: agent loop"
  rm -rf "$work/disk"; mkdir -p "$work/disk"
  theirs=$(agent_loop "$work/disk")
  mkdir "$mnt/agent-$kind"
  admin reset '{}'
  store_model "$kind"
  rm -f "$work/marks"
  ours=$(agent_loop "$mnt/agent-$kind" "$work/marks")
  curl -sS -f "$endpoint/__admin/log" >"$work/loop-log.json"
  ratio=$(calc "$ours / $theirs")
  if [ "$kind" = remote ]; then
    row "agent loop on $tree_files files" "$(fmt_s "$ours")" "$(fmt_s "$theirs")" "$(printf '%.2fx' "$ratio")" \
      "local disk; <= 25 s" "$(ge 25 "$ours")"
  else
    row "agent loop on $tree_files files" "$(fmt_s "$ours")" "$(fmt_s "$theirs")" "$(printf '%.2fx' "$ratio")" \
      "local disk; <= 6x time" "$(ge 6 "$ratio")"
  fi
  local census requests writes
  census=$(node --no-warnings "$root/bench/mount_bench.js" census "$work/loop-log.json" "$work/marks")
  requests=$(printf '%s\n' "$census" | awk -F' *[|] *' '$1 == "total" { print $2 }')
  writes=$(printf '%s\n' "$census" | awk -F' *[|] *' '$1 == "total" { print $3 }')
  row "  its store requests" "$requests" "$writes writes" "$(printf '%.2fx' "$(calc "$requests / $writes")")" \
    "its writes; <= 1.2x" "$(ge "$(calc "1.2 * $writes")" "$requests")"

  # git status over and over in the loop's repository, five runs of 20, the kernel made to
  # forget the inodes nothing uses before each (as memory pressure does): what the mount knows
  # of the names is enough. The slowest run and the most HEAD requests of a run are shown.
  log "$kind: git status"
  local heads run most=0 slowest=0
  for run in 1 2 3 4 5; do
    echo 2 >/proc/sys/vm/drop_caches
    admin reset '{}'
    store_model "$kind"
    t0=$(now)
    for _ in $(seq 1 20); do git -C "$mnt/agent-$kind/proj" status --porcelain >/dev/null; done
    t=$(since "$t0")
    take_kinds
    heads=$(kind_count HEAD)
    heads=${heads:-0}
    log "$kind: git status run $run: $t s, $heads HEAD"
    [ "$heads" -gt "$most" ] && most=$heads
    [ "$(ge "$t" "$slowest")" = yes ] && slowest=$t
  done
  row "git status x20 in the loop's repo, 5 runs" "$(fmt_s "$slowest")" "$most HEAD" "" \
    "HEAD <= 200 each run" "$(ge 200 "$most")"
  unmount
  rm -rf "$work/disk"

  read_write_rows "$kind"
  write_rows "$kind"
  redirect_rows "$kind"
  created_rows "$kind"

  if [ "$kind" = remote ]; then
    echo "store modelling a remote one: first byte +${remote_first_byte_ms} ms, ${remote_mbps} MB/s per connection"
  else
    echo "store on loopback, no added latency or bandwidth cap"
  fi
  echo "$(nproc) cores; load before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-44s | %14s | %14s | %7s | %-22s | %s\n' figure orvek counterpart ratio "counterpart; goal" met
  printf '%s\n' "${rows[@]}"
  echo
  echo "store requests of the agent loop, by step (LIST1: a listing of at most one key)"
  printf '%s\n' "$census"
  echo
}

for r in $rounds; do round "$r"; done
