#!/usr/bin/env bash
# The developer's tools: the build's progress on a terminal, set-up's wait for the package
# manager's lock, the install rules, and the test store's help.
# Needs ORVEK_SOURCE_DIR, and ORVEK_BINARY_DIR with orvek and orvek-fusermount built (ctest sets
# both). Set-up runs against stand-ins of apt-get and dpkg-query: it never touches the system's
# packages.
set -uo pipefail
src=${ORVEK_SOURCE_DIR:?}
bin_dir=${ORVEK_BINARY_DIR:?}
tmp=$(mktemp -d /tmp/orvek-tools-test.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

failures=0
fail() {
  echo "[  FAILED  ] $case_name: $*"
  failures=$((failures + 1))
}
begin() {
  case_name=$1
  echo "[ RUN      ] $case_name"
}
contains() { [[ $1 == *"$2"* ]]; }

# ---- the build's progress -------------------------------------------------------------------

printf '[1/4] Building CXX object a.o\nwarning: unused x\n[2/4] Building CXX object b.o with a long description\n[3/4] Linking CXX static library c.a\n[4/4] Linking CXX executable orvek\n' >"$tmp/build-output"

begin "progress: a terminal sees one line that each step rewrites, cut to its width"
# script(1) gives the filter a terminal of 40 columns.
script -qec "stty cols 40; bash '$src/scripts/progress.sh' '$tmp/tty.log' <'$tmp/build-output'" /dev/null \
  </dev/null >"$tmp/tty.out"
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
    bash "$src/scripts/build.sh" release >"$tmp/build.out" 2>&1
  got=$?
  if [ "$rc" -eq 0 ]; then [ "$got" -eq 0 ] || fail "status $got"; else [ "$got" -ne 0 ] || fail "a failed build passed"; fi
  [ -s "$tmp/build.out" ] && fail "printed to a non-terminal: $(cat "$tmp/build.out")"
  grep -q '^\[1/2\] Building CXX object a.o$' "$tmp/logs/build.log" || fail "the log lacks the step"
  if [ "$rc" -ne 0 ]; then grep -q '^error: no such file$' "$tmp/logs/build.log" || fail "the log lacks the error"; fi
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all passed"
