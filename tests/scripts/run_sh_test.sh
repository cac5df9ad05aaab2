#!/usr/bin/env bash
# scripts/run.sh as a host starts it: its standard output is the bridge's protocol from the first
# line on, and the host's first command reaches the bridge. The set-up runs for real, but against
# stand-ins for dpkg-query, apt-get, sudo and cmake that write progress on standard output and read
# all of their standard input, as the real ones may; it runs in a scratch copy of the scripts whose
# build/bin/brimsel-signal is the bridge this build made, so no build directory is touched.
# Usage: run_sh_test.sh SOURCE_DIR BRIDGE_PROGRAM
set -euo pipefail
src=$1
bridge=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mkdir -p "$tmp/tree/build/bin" "$tmp/fake"
cp -r "$src/scripts" "$tmp/tree/"
ln -s "$bridge" "$tmp/tree/build/bin/brimsel-signal"

# Each stand-in notes that it ran, prints a line of progress and reads its input to the end.
for tool in dpkg-query apt-get cmake; do
  cat >"$tmp/fake/$tool" <<FAKE
#!/usr/bin/env bash
echo "$tool" >>"$tmp/ran"
echo "$tool: progress of \$*"
cat >/dev/null
FAKE
done
# No package is installed yet, so that apt-get runs.
echo 'exit 1' >>"$tmp/fake/dpkg-query"
# As root, the set-up calls apt-get itself: this machine may have no sudo.
cat >"$tmp/fake/sudo" <<FAKE
#!/usr/bin/env bash
if [ "\$(id -u)" -eq 0 ]; then echo "sudo run as root: \$*" >&2; exit 1; fi
exec "\$@"
FAKE
chmod +x "$tmp/fake/"*

# A command the bridge answers at once, before it ends with its input.
printf '%s\n' '{"cmd":"login"}' >"$tmp/input"
status=0
env BRIMSEL_DATA="$tmp/data" BRIMSEL_MEDIA="$tmp/media" PATH="$tmp/fake:$PATH" \
  timeout 300 bash "$tmp/tree/scripts/run.sh" <"$tmp/input" >"$tmp/out" 2>"$tmp/err" || status=$?

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}
[ "$status" -eq 0 ] || fail "run.sh exited with $status"
for tool in dpkg-query apt-get cmake; do
  grep -qx "$tool" "$tmp/ran" 2>/dev/null || fail "the set-up did not run $tool"
done
# (dpkg-query's output goes to the set-up itself.)
for tool in apt-get cmake; do
  grep -q "^$tool: progress" "$tmp/err" || fail "the progress of $tool is not on standard error"
done
[ "$(head -n 1 "$tmp/out")" = '{"ev":"hello","service":"signal","version":1}' ] ||
  fail "the first line on standard output is not the bridge's hello"
if grep -vn '^{"ev":"' "$tmp/out"; then fail "standard output has lines other than the bridge's events (above)"; fi
grep -q '^{"ev":"error",.*"where":"login"' "$tmp/out" || fail "the host's first command did not reach the bridge"

if [ "$failed" -ne 0 ]; then
  echo "--- standard output:"
  head -n 40 "$tmp/out"
  echo "--- standard error:"
  head -n 40 "$tmp/err"
  exit 1
fi
echo "run.sh: standard output is the bridge's protocol, and the bridge read the host's first command"
