#!/usr/bin/env bash
# Runs the whole test suite on a fresh machine: installs the packages,
# builds, starts the test servers on loopback, runs every test, stops the
# servers. Build folder: build/ (override with BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-$root/build}

bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_WERROR=ON
ninja -C "$build"

if [ -f scripts/test-servers.sh ]; then
  bash "$root/scripts/test-servers.sh" start "$build/test-servers"
  trap 'bash "$root/scripts/test-servers.sh" stop "$build/test-servers"' EXIT
  # shellcheck disable=SC1091
  set -a; . "$build/test-servers/env"; set +a
fi

export TW_BUILD_DIR="$build"
cd "$build"
ctest --output-on-failure -j2 --timeout 600
