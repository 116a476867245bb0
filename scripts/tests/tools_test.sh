#!/usr/bin/env bash
# The developer's tools: the build's progress on a terminal, set-up's wait for the package
# manager's lock, the install rules and the install's refusals, and the test store's help.
# Needs ORVEK_SOURCE_DIR, and ORVEK_BINARY_DIR with orvek and orvek-fusermount built (ctest sets
# both). Set-up runs against stand-ins of apt-get and dpkg-query: it never touches the system's
# packages.
source "$(dirname "$0")/harness.sh" tools-test
contains() { [[ $1 == *"$2"* ]]; }

# ---- the build's progress -------------------------------------------------------------------

printf '[1/4] Building CXX object a.o\nwarning: unused x\n[2/4] Building CXX object b.o with a long description\n[3/4] Linking CXX static library c.a\n[4/4] Linking CXX executable orvek\n' >"$tmp/build-output"

begin "progress: a terminal sees one line that each step rewrites, cut to its width"
# script(1) gives the filter a terminal of 40 columns.
P="$src/scripts/progress.sh" L="$tmp/tty.log" I="$tmp/build-output" \
  script -qec 'stty cols 40; bash "$P" "$L" <"$I"' /dev/null </dev/null >"$tmp/tty.out"
out=$(tr -d '\n' <"$tmp/tty.out")
esc=$'\r\033[K'
contains "$out" "${esc}[1/4]  25% Building CXX object a.o${esc}" || fail "first step not shown in place: $(od -c "$tmp/tty.out" | head)"
contains "$out" "${esc}[2/4]  50% Building CXX object b.o with${esc}" || fail "second step not cut to 39 columns"
contains "$out" "${esc}[4/4] 100% Linking CXX executable orvek"$'\r' || fail "last step not left on the line"
contains "$out" "warning" && fail "a line that is no step reached the terminal"
cmp -s "$tmp/build-output" "$tmp/tty.log" || fail "the log is not the whole output"

begin "progress: elsewhere nothing per step, and the log holds it all"
bash "$src/scripts/progress.sh" "$tmp/pipe.log" <"$tmp/build-output" >"$tmp/pipe.out"
[ -s "$tmp/pipe.out" ] && fail "printed to a non-terminal: $(cat "$tmp/pipe.out")"
cmp -s "$tmp/build-output" "$tmp/pipe.log" || fail "the log is not the whole output"

# build.sh runs from a copy of the scripts, so that its build trees are made under $tmp.
mkdir -p "$tmp/buildroot/scripts"
cp "$src/scripts/build.sh" "$src/scripts/progress.sh" "$tmp/buildroot/scripts/"

# build.sh with a log, over a stand-in cmake: the build's outcome survives the filter.
mkdir -p "$tmp/fake-cmake"
cat >"$tmp/fake-cmake/cmake" <<'EOF'
#!/bin/sh
[ "$1" = "--build" ] || exit 0
printf '[1/2] Building CXX object a.o\n'
if [ "$FAKE_BUILD_RC" -ne 0 ]; then printf 'FAILED: a.o\nerror: no such file\n'; fi
exit "$FAKE_BUILD_RC"
EOF
chmod +x "$tmp/fake-cmake/cmake"
for rc in 0 1; do
  begin "build.sh with a log: a build that ends with status $rc"
  PATH="$tmp/fake-cmake:$PATH" FAKE_BUILD_RC=$rc ORVEK_BUILD_LOG="$tmp/logs/build.log" ORVEK_JOBS=1 \
    bash "$tmp/buildroot/scripts/build.sh" release >"$tmp/build.out" 2>&1
  got=$?
  if [ "$rc" -eq 0 ]; then [ "$got" -eq 0 ] || fail "status $got"; else [ "$got" -ne 0 ] || fail "a failed build passed"; fi
  [ -s "$tmp/build.out" ] && fail "printed to a non-terminal: $(cat "$tmp/build.out")"
  grep -q '^\[1/2\] Building CXX object a.o$' "$tmp/logs/build.log" || fail "the log lacks the step"
  if [ "$rc" -ne 0 ]; then grep -q '^error: no such file$' "$tmp/logs/build.log" || fail "the log lacks the error"; fi
done

# build.sh over a stand-in cmake that records its calls: a configure run stamps a new version,
# so it runs only for a new build tree or changed settings.
mkdir -p "$tmp/fake-cmake2"
cat >"$tmp/fake-cmake2/cmake" <<'EOF'
#!/bin/sh
echo "$1" >>"$FAKE_CMAKE_CALLS"
[ "$1" = "-S" ] && mkdir -p "$4" && : >"$4/build.ninja"
exit 0
EOF
chmod +x "$tmp/fake-cmake2/cmake"
configures() {  # configures <ORVEK_CMAKE_ARGS>: how many configure runs one build.sh run made
  : >"$tmp/cmake.calls"
  PATH="$tmp/fake-cmake2:$PATH" FAKE_CMAKE_CALLS="$tmp/cmake.calls" ORVEK_CMAKE_ARGS="$1" ORVEK_JOBS=1 \
    bash "$tmp/buildroot/scripts/build.sh" debug orvek >/dev/null 2>&1 || echo "failed"
  grep -q -- '--build' "$tmp/cmake.calls" || echo "no build step"
  grep -c -- '^-S$' "$tmp/cmake.calls"
}
begin "build.sh configures a new build tree, then only builds while the settings stay the same"
for step in "new tree:-DX=1:1" "again:-DX=1:0" "other settings:-DX=2:1" "again:-DX=2:0"; do
  IFS=: read -r what settings want <<<"$step"
  got=$(configures "$settings" | tr '\n' ' ')
  [ "$got" = "$want " ] || fail "$what: configure runs $got, wanted $want"
done
rm "$tmp/buildroot/build/debug/build.ninja"
got=$(configures "-DX=2" | tr '\n' ' ')
[ "$got" = "1 " ] || fail "a tree without its build file was not configured: $got"

# ---- set-up's wait for the package manager's lock ---------------------------------------------

# A copy of set-up outside the source tree (no npm packages to install), with stand-ins of
# dpkg-query (ccache missing) and apt-get (the lock held for the first $FAKE_LOCKED calls).
mkdir -p "$tmp/setup/scripts" "$tmp/fake-apt"
cp "$src/scripts/setup.sh" "$tmp/setup/scripts/"
cat >"$tmp/fake-apt/dpkg-query" <<'EOF'
#!/bin/sh
for p; do :; done
if [ "$p" = ccache ]; then echo "unknown ok not-installed"; else echo "install ok installed"; fi
EOF
cat >"$tmp/fake-apt/apt-get" <<'EOF'
#!/bin/sh
echo "$*" >>"$FAKE_APT/calls"
n=$(cat "$FAKE_APT/locked" 2>/dev/null || echo 0)
if [ "$n" != 0 ]; then
  [ "$n" = forever ] || echo $((n - 1)) >"$FAKE_APT/locked"
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
  echo "E: Unable to lock directory /var/lib/apt/lists/" >&2
  exit 100
fi
if [ -n "${FAKE_APT_ERROR:-}" ]; then echo "E: $FAKE_APT_ERROR" >&2; exit 100; fi
exit 0
EOF
printf '#!/bin/sh\necho 0\n' >"$tmp/fake-apt/id"
printf '#!/bin/sh\nexit 0\n' >"$tmp/fake-apt/modprobe"
chmod +x "$tmp/fake-apt/"*

run_setup() {  # run_setup <locked calls> [env...]
  rm -f "$tmp/fake-apt/calls"
  echo "$1" >"$tmp/fake-apt/locked"
  shift
  env PATH="$tmp/fake-apt:$PATH" FAKE_APT="$tmp/fake-apt" "$@" bash "$tmp/setup/scripts/setup.sh" \
    >"$tmp/setup.out" 2>"$tmp/setup.err"
}

begin "set-up waits while another install holds the lock, then installs"
run_setup 2
got=$?
[ "$got" -eq 0 ] || fail "status $got: $(cat "$tmp/setup.err")"
[ "$(grep -c 'waiting' "$tmp/setup.err")" -eq 1 ] || fail "no single waiting line: $(cat "$tmp/setup.err")"
grep -q 'held by process 4242 (apt-get)' "$tmp/setup.err" || fail "the holder is not named"
[ "$(grep -c '^update' "$tmp/fake-apt/calls")" -eq 3 ] || fail "calls: $(cat "$tmp/fake-apt/calls")"
grep -q '^install .*ccache' "$tmp/fake-apt/calls" || fail "nothing installed: $(cat "$tmp/fake-apt/calls")"

begin "set-up gives up once the bound has passed"
start=$SECONDS
run_setup forever ORVEK_APT_LOCK_WAIT=3
got=$?
[ "$got" -ne 0 ] || fail "passed with the lock held"
[ $((SECONDS - start)) -ge 3 ] || fail "gave up before the bound"
grep -q "still held by process 4242 (apt-get) after 3 s" "$tmp/setup.err" || fail "unclear error: $(cat "$tmp/setup.err")"
grep -q '^install' "$tmp/fake-apt/calls" && fail "installed with the lock held"

begin "set-up fails at once on any other apt-get error"
run_setup 0 FAKE_APT_ERROR="Unable to locate package ccache"
got=$?
[ "$got" -ne 0 ] || fail "passed"
grep -q 'Unable to locate package ccache' "$tmp/setup.err" || fail "apt-get's error not shown"
grep -q 'waiting' "$tmp/setup.err" && fail "waited for no lock"
[ "$(wc -l <"$tmp/fake-apt/calls")" -eq 1 ] || fail "tried again: $(cat "$tmp/fake-apt/calls")"

begin "set-up refuses a bound that is no number"
run_setup 0 ORVEK_APT_LOCK_WAIT=soon
[ $? -eq 2 ] || fail "accepted"
grep -q 'ORVEK_APT_LOCK_WAIT' "$tmp/setup.err" || fail "unclear error: $(cat "$tmp/setup.err")"

# ---- the install rules --------------------------------------------------------------------

begin "the install puts orvek and its mount helper under the prefix, without debug information"
if [ ! -x "$bin_dir/orvek/orvek" ] || [ ! -x "$bin_dir/orvek-lodex/orvek-fusermount" ]; then
  fail "build orvek and orvek-fusermount in $bin_dir first"
else
  cmake --install "$bin_dir" --prefix "$tmp/prefix" --strip >"$tmp/install.out" 2>&1 || fail "$(cat "$tmp/install.out")"
  for p in orvek orvek-fusermount; do
    if [ ! -x "$tmp/prefix/bin/$p" ]; then
      fail "no $p in the prefix"
    elif readelf -S "$tmp/prefix/bin/$p" | grep -q '\.debug_'; then
      fail "$p carries debug information"
    fi
  done
  readelf -S "$bin_dir/orvek/orvek" | grep -q '\.debug_' || fail "the build tree's program lost its debug information"
  version=$("$tmp/prefix/bin/orvek" --version 2>&1) || fail "the installed program does not run: $version"
fi

begin "install refuses a prefix that a user other than root could change, before building"
# shellcheck source=../install.sh
source "$src/scripts/install.sh"
mkdir -p "$tmp/p/safe" "$tmp/p/theirs/bin" "$tmp/p/group/bin" "$tmp/p/open/x" "$tmp/p/sticky/bin"
chmod 0755 "$tmp/p" "$tmp/p/safe"
chown 65534 "$tmp/p/theirs"
chmod 0775 "$tmp/p/group/bin"
chmod 0777 "$tmp/p/open"
chmod 1777 "$tmp/p/sticky/bin"
check_bin_dir "$tmp/p/safe/bin" 2>"$tmp/check.err" || fail "a root-owned prefix is refused: $(cat "$tmp/check.err")"
for bad in theirs/bin group/bin open/x/bin sticky/bin; do
  if check_bin_dir "$tmp/p/$bad" 2>"$tmp/check.err"; then
    fail "$bad accepted"
  else
    grep -q "refusing $tmp/p/$bad" "$tmp/check.err" || fail "$bad: unclear error: $(cat "$tmp/check.err")"
  fi
done
bash "$src/scripts/install.sh" "$tmp/p/theirs" >"$tmp/install.out" 2>&1
[ $? -eq 1 ] || fail "the install went on"
grep -q 'belongs to user nobody' "$tmp/install.out" || fail "unclear error: $(cat "$tmp/install.out")"
grep -q 'building' "$tmp/install.out" && fail "built before refusing"

begin "install refuses to build from a checkout or build tree that a user other than root could change"
for t in ok theirs group above/open linked elsewhere; do
  mkdir -p "$tmp/co/$t/src"
  echo code >"$tmp/co/$t/src/a.cpp"
done
ln -s "$tmp/co/elsewhere" "$tmp/co/linked/build"
chmod -R go-w "$tmp/co"
chown 65534 "$tmp/co/theirs/src/a.cpp" "$tmp/co/elsewhere/src"
chmod 0664 "$tmp/co/group/src/a.cpp"
chmod 0777 "$tmp/co/above"
check_checkout "$tmp/co/ok" "$tmp/co/ok/build" 2>"$tmp/check.err" || fail "a tree of root's alone is refused: $(cat "$tmp/check.err")"
for bad in "theirs" "group" "above/open" "linked $tmp/co/linked/build"; do
  # shellcheck disable=SC2086
  if check_checkout $(for t in $bad; do case $t in /*) echo "$t" ;; *) echo "$tmp/co/$t" ;; esac; done) 2>"$tmp/check.err"; then
    fail "$bad accepted"
  else
    grep -q "refusing to build from" "$tmp/check.err" || fail "$bad: unclear error: $(cat "$tmp/check.err")"
  fi
done

begin "install points the mount link at its prefix only with leave to move it"
link="$tmp/p/mount.orvek"
place_mount_link /a/orvek "$link" no >"$tmp/link.out" 2>&1 || fail "a new link is refused: $(cat "$tmp/link.out")"
[ "$(readlink "$link")" = /a/orvek ] || fail "no link made"
place_mount_link /a/orvek "$link" no >"$tmp/link.out" 2>&1 || fail "the same link is refused"
if place_mount_link /b/orvek "$link" no >"$tmp/link.out" 2>&1; then
  fail "another install's link was moved without leave"
else
  grep -q -- '--replace-mount-link' "$tmp/link.out" || fail "unclear error: $(cat "$tmp/link.out")"
fi
[ "$(readlink "$link")" = /a/orvek ] || fail "the link moved: $(readlink "$link")"
place_mount_link /b/orvek "$link" yes >"$tmp/link.out" 2>&1 || fail "refused with leave"
[ "$(readlink "$link")" = /b/orvek ] || fail "the link did not move"
grep -q "now leads to /b/orvek (it led to /a/orvek)" "$tmp/link.out" || fail "the change is not said: $(cat "$tmp/link.out")"
rm "$link" && echo program >"$link"
place_mount_link /b/orvek "$link" no >"$tmp/link.out" 2>&1 && fail "a file in the link's place was replaced"
# The whole script, against a /sbin of its own (a layer over the system's in a private mount
# namespace): it stops before building.
mkdir -p "$tmp/sbin-up" "$tmp/sbin-work"
unshare -m --propagation private bash -c '
  mount -t overlay orvek-test-sbin -o lowerdir=/usr/sbin,upperdir="$1/sbin-up",workdir="$1/sbin-work" /usr/sbin || exit 3
  ln -s /elsewhere/bin/orvek /sbin/mount.orvek
  bash "$2/scripts/install.sh" "$1/p/safe"; echo "status $?"
  readlink /sbin/mount.orvek' - "$tmp" "$src" >"$tmp/install.out" 2>&1
grep -q 'status 1' "$tmp/install.out" || fail "the install went on: $(cat "$tmp/install.out")"
grep -q '^/elsewhere/bin/orvek$' "$tmp/install.out" || fail "the link moved: $(cat "$tmp/install.out")"
grep -q 'building' "$tmp/install.out" && fail "built before refusing"
# ---- the test entries ------------------------------------------------------------------------

begin "the programs that mount many times are one ctest entry per case, each with its labels"
for p in orvek_program_mount_tests orvek_system_tests orvek_fs_fuse_tests orvek_mount_tests lodex_fuse_tests \
  orvek_fs_session_tests orvek_command_tests; do
  listed=$(cd "$bin_dir" && ctest -N -R "^$p([.]|\$)" 2>/dev/null | sed -n 's/^ *Test *#[0-9]*: //p')
  if [ -z "$listed" ]; then
    fail "$p has no entries"
  elif grep -qx "$p" <<<"$listed"; then
    fail "$p is one entry"
  elif grep -q "_NOT_BUILT" <<<"$listed"; then
    fail "$p is not built"
  fi
done
labels=$(cd "$bin_dir" && ctest -N -L '^fuse$' -R '^orvek_program_mount_tests[.]' 2>/dev/null | sed -n 's/^ *Test *#[0-9]*: //p')
[ -n "$labels" ] || fail "the cases lost their label"

# ---- the test store's help ------------------------------------------------------------------

begin "the test store prints its usage for --help and starts nothing"
mkdir -p "$tmp/node-tmp"
TMPDIR="$tmp/node-tmp" timeout 60 node "$src/testing/store/server.js" --help >"$tmp/help.out" 2>&1
got=$?
[ "$got" -eq 0 ] || fail "status $got: $(head -3 "$tmp/help.out")"
head -1 "$tmp/help.out" | grep -q '^Usage: node server.js' || fail "no usage: $(head -3 "$tmp/help.out")"
grep -q '^READY' "$tmp/help.out" && fail "a store started"
[ -z "$(ls -A "$tmp/node-tmp")" ] || fail "made a data directory: $(ls "$tmp/node-tmp")"
for o in --port --dir --keys --buckets --first-byte-ms --connection-mbps --watch-stdin; do
  grep -q -- "$o" "$tmp/help.out" || fail "the usage lacks $o"
done

begin "the test store on a port that is taken ends at once with one line"
TMPDIR="$tmp/node-tmp" node "$src/testing/store/server.js" --port 0 >"$tmp/first.out" 2>&1 &
first=$!
for _ in $(seq 600); do grep -q '^READY ' "$tmp/first.out" && break; sleep 0.1; done
port=$(sed -n 's/^READY //p' "$tmp/first.out")
if [ -z "$port" ]; then
  fail "the first store did not start: $(head -3 "$tmp/first.out")"
else
  TMPDIR="$tmp/node-tmp" timeout 60 node "$src/testing/store/server.js" --port "$port" >"$tmp/taken.out" 2>"$tmp/taken.err"
  got=$?
  [ "$got" -ne 0 ] && [ "$got" -ne 124 ] || fail "status $got (124: still running)"
  grep -q '^READY' "$tmp/taken.out" && fail "said READY"
  [ "$(wc -l <"$tmp/taken.err")" -eq 1 ] || fail "not one line: $(cat "$tmp/taken.err")"
  grep -q "127.0.0.1:$port: the port is in use" "$tmp/taken.err" || fail "unclear error: $(cat "$tmp/taken.err")"
fi
kill "$first" 2>/dev/null
wait "$first" 2>/dev/null

finish
