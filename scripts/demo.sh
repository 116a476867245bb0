#!/usr/bin/env bash
# Sets everything up, builds the program and runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" release orvek
"$root/build/release/orvek/orvek" --version
