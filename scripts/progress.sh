#!/usr/bin/env bash
# progress.sh LOG: copies its standard input (a build's output) to LOG. On a terminal it also
# keeps the build tool's latest "[n/N] ..." step on one line, with the share done; elsewhere it
# prints nothing per step, as the log holds it all.
set -euo pipefail
log=$1
exec 3>"$log"
if [ ! -t 1 ]; then
  exec cat >&3
fi

# The terminal's width, asked of standard output (inside $(...) that is fd 4).
exec 4>&1
cols=$(stty size <&4 2>/dev/null | cut -d' ' -f2) || true
exec 4>&-
[[ $cols =~ ^[0-9]+$ ]] && [ "$cols" -gt 20 ] || cols=80
shown=
while IFS= read -r line || [ -n "$line" ]; do
  printf '%s\n' "$line" >&3
  if [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\ (.*)$ ]] && [ "${BASH_REMATCH[2]}" -gt 0 ]; then
    n=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
    status=$(printf '[%s/%s] %3d%% %s' "$n" "$total" $((n * 100 / total)) "${BASH_REMATCH[3]}")
    # One column short of the width: a full line wraps on some terminals.
    printf '\r\033[K%s' "${status:0:cols-1}"
    shown=1
  fi
done
if [ -n "$shown" ]; then printf '\n'; fi
