# What the bash tests share; sourced with the test's name as the argument. Sets src and bin_dir
# from ORVEK_SOURCE_DIR and ORVEK_BINARY_DIR (ctest sets both) and tmp, a directory removed at
# the end; `begin` names a case, `fail` records a failure of it, `finish` reports and exits.
set -uo pipefail
src=${ORVEK_SOURCE_DIR:?}
bin_dir=${ORVEK_BINARY_DIR:?}
tmp=$(mktemp -d "/tmp/orvek-$1.XXXXXX")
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
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
  fi
  echo "all passed"
}
