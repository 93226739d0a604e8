#!/usr/bin/env bash
# Installs what the build and the tests need (Debian packages, Python packages),
# idempotently, then builds and installs velmor_sdk into the current Python.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}

apt_packages=(g++ pkg-config libzstd-dev libnghttp2-dev libsimdjson-dev libpcre2-dev zlib1g-dev libdeflate-dev clang-format)
missing=()
for package in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

"$PYTHON" -m pip install -q --disable-pip-version-check -r requirements-dev.txt
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} \
  "$PYTHON" -m pip install -q --disable-pip-version-check --no-build-isolation .
