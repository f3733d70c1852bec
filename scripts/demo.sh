#!/usr/bin/env bash
# Runs the service locally: installs what is missing, builds, and starts
# tarnwick in a scratch folder with the sample settings of etc/config.ini
# (HTTP API on 127.0.0.1:9000). Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-$root/build}
port=${PORT:-9000}

bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" tarnwick

if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "demo: port $port on 127.0.0.1 is taken; stop what uses it or run with PORT=<free port>" >&2
  exit 1
fi

run=$root/out/demo
mkdir -p "$run/etc"
sed "s/^port = 9000$/port = $port/" etc/config.ini > "$run/etc/config.ini"
echo "demo: tarnwick is starting in $run"
echo "demo: HTTP API  http://127.0.0.1:$port/gateway/mqttclient/  (try: curl -X PUT http://127.0.0.1:$port/gateway/mqttclient/reload)"
echo "demo: Ctrl-C stops it"
cd "$run"
exec "$build/bin/tarnwick"
