#!/usr/bin/env bash
# Installs the Debian packages that brimsel builds, runs and tests with.
# Non-interactive and idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates
  libssl-dev libsodium-dev libsqlite3-dev sqlite3
  protobuf-compiler libprotobuf-dev libgrpc++-dev protobuf-compiler-grpc
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libicu-dev libre2-dev nlohmann-json3-dev libfmt-dev uuid-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev
  xvfb xauth openssl
  python3 libx11-dev libxtst-dev
  ffmpeg media-types
)
# node runs the independent cross-check peers of the tests; keep an existing install.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
