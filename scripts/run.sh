#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds, and runs the Signal bridge on this terminal.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh -DBRIMSEL_TESTS=OFF
exec build/bin/brimsel-signal
