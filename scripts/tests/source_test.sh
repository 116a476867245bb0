#!/usr/bin/env bash
# Checks of the sources that no compiler makes: no co_await in an arm of a conditional
# expression, whose result g++ 12 destroys twice.
source "$(dirname "$0")/harness.sh" source-test
check="$src/scripts/await_in_conditional.py"

begin "the checker names an await in either arm, also across lines, and nothing else"
cat >"$tmp/a.cpp" <<'CPP'
auto a = ready ? Value(1) : co_await fetch();
auto b = ready
             ? co_await fetch()
             : Value(2);
// a comment ? co_await
const char* s = "? co_await";
Value c;
if (ready) c = Value(1);
else c = co_await fetch();
auto d = flag ? 1 : 2; co_await fetch();
auto f = [&] { return ready ? 1 : 2; }; co_await fetch();
CPP
out=$(python3 "$check" "$tmp/a.cpp")
rc=$?
[ "$rc" = 1 ] || fail "exit status $rc, not 1"
[ "$(grep -c 'co_await in an arm' <<<"$out")" = 2 ] || fail "named other than the two statements: $out"
grep -q "a.cpp:1:" <<<"$out" || fail "the first statement not named: $out"
grep -q "a.cpp:3:" <<<"$out" || fail "the statement across lines not named at its ?: $out"

begin "the project's sources have none"
python3 "$check" "$src" || fail "see the statements named above"

finish
