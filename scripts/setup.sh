#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the front end need. Idempotent.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # build
  cmake ninja-build g++ pkg-config make
  # backend libraries
  libzip-dev zlib1g-dev libdeflate-dev libpugixml-dev libexpat1-dev nlohmann-json3-dev
  libpcre2-dev libyaml-dev libboost1.81-dev
  libcurl4-openssl-dev libssl-dev libhiredis-dev libsystemd-dev
  # Ed25519 signature of the update manifest, constant-time comparison of the operator token
  libsodium-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev unzip python3 curl openssl
  # several servers behind one address: shared store and reverse proxy (started by the tests, never as services)
  redis-server nginx
  # slices converted PrusaSlicer-origin projects in the settings translation tests
  prusa-slicer
  # fuzz targets: clang with libFuzzer's runtime (libclang_rt.fuzzer), llvm-symbolizer for readable findings
  clang libclang-rt-14-dev llvm
  # Debian packages, their checks, metrics and API document checks (make package, the package and cluster tests)
  dpkg-dev file lintian prometheus python3-jsonschema
  # desktop program
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth x11-utils libxtst-dev
  # front end and its browser tests
  nodejs chromium
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all Debian packages present"
fi

if [ -f frontend/package.json ]; then
  if [ ! -d frontend/node_modules ] || [ frontend/package-lock.json -nt frontend/node_modules/.package-lock.json ]; then
    (cd frontend && npm ci --no-audit --no-fund)
  fi
fi
