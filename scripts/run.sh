#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds, and runs the Signal bridge on this terminal.
# Standard output carries the bridge's protocol alone: the set-up's progress goes to standard error,
# and the set-up reads nothing from standard input, so the host's first commands reach the bridge.
set -euo pipefail
cd "$(dirname "$0")/.."
{
  bash scripts/install-deps.sh
  bash scripts/build.sh -DBRIMSEL_TESTS=OFF
} </dev/null >&2
exec build/bin/brimsel-signal
