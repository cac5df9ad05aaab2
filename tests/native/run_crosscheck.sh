#!/usr/bin/env bash
# Runs one section of the node cross-checks: installs the pinned peers with `npm ci` from the committed
# package.json and package-lock.json into a work directory of the build, then runs crosscheck.mjs.
# Skipped (exit 77) only when node or npm is missing.
#   run_crosscheck.sh <source dir> <work dir> <helper> <section>
set -euo pipefail
src=$1 work=$2 helper=$3 section=$4
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "SKIPPED: node and npm are needed for the cross-checks against independent implementations"
  exit 77
fi
mkdir -p "$work"
(
  flock 9
  stamp="$work/.installed-lock"
  if ! cmp -s "$src/package-lock.json" "$stamp" || [ ! -d "$work/node_modules" ]; then
    rm -rf "$work/node_modules" "$stamp"
    cp "$src/package.json" "$src/package-lock.json" "$work/"
    (cd "$work" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
    cp "$src/package-lock.json" "$stamp"
  fi
  cp "$src/crosscheck.mjs" "$work/crosscheck.mjs"
) 9>"$work/.lock"
exec node "$work/crosscheck.mjs" "$helper" "$section"
