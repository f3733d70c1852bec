#!/usr/bin/env bash
# HTTP benchmark of the service: wrk against a small JSON route (100
# connections, 30 s by default), then the service's thread count and RSS
# while 10,000 idle keep-alive connections are open.
#   bench/http/run.sh [BUILD_DIR] [DURATION]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
duration=${2:-30s}
command -v wrk >/dev/null || { echo "wrk is missing: scripts/install-deps.sh" >&2; exit 1; }
ninja -C "$build" tarnwick bench_idle_conns >/dev/null

work=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo 19080)
mkdir -p "$work/etc"
printf '[log]\nlevel = error\n[service]\nenable = true\nhost = 127.0.0.1\nport = %s\n' "$port" > "$work/etc/config.ini"
(cd "$work" && exec "$OLDPWD/$build/bin/tarnwick" >/dev/null 2>&1) &
pid=$!
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done

status() { awk '/^Threads|^VmRSS/ {printf "%s %s %s  ", $1, $2, $3} END {print ""}' "/proc/$pid/status"; }
echo "== idle service"; status
echo "== wrk: 100 connections, 2 threads, $duration, GET a JSON answer (404 through the error handler)"
wrk -t2 -c100 -d"$duration" --latency "http://127.0.0.1:$port/gateway/mqttclient/none" | sed -n '1,20p'
echo "== after wrk"; status
echo "== 10,000 idle keep-alive connections"
"$build/bench/http/bench_idle_conns" 127.0.0.1 "$port" 10000 8 &
cpid=$!
sleep 6
status
wait $cpid || true
echo "== after the idle connections closed"; sleep 1; status
