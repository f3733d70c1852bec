#!/usr/bin/env bash
# Connection flood against the service's HTTP port: 20,000 connections
# attempted (nothing sent on them, the open ones held 10 s), with the
# service's CPU use over the flood and over the hold, and reload timed
# before, during and after. A small stand-in answers the record list.
#   bench/http/flood.sh [BUILD_DIR] [ATTEMPTS] [HOLD_SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
attempts=${2:-20000}
hold=${3:-10}
ninja -C "$build" tarnwick bench_flood >/dev/null

work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
api=$(free_port)
python3 - "$api" <<'PY' &
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"[]"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
pids+=($!)
mkdir -p "$work/etc"
printf '[log]\nlevel = error\n[service]\nenable = true\nhost = 127.0.0.1\nport = %s\n[api]\ngateway = 127.0.0.1:%s\n' \
  "$port" "$api" > "$work/etc/config.ini"
(cd "$work" && exec "$OLDPWD/$build/bin/tarnwick" >"$work/out.log" 2>&1) &
pid=$!
pids+=($pid)
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done

ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
now() { date +%s.%N; }
cpu_pct() { awk -v t0="$1" -v t1="$2" -v w0="$3" -v w1="$4" -v hz="$hz" 'BEGIN {printf "%.1f", 100 * (t1 - t0) / hz / (w1 - w0)}'; }
reload() {
  local r
  r=$(curl -s -o /dev/null -m 5 -X PUT -w "%{http_code} in %{time_total} s" \
    "http://127.0.0.1:$port/gateway/mqttclient/reload") && echo "reload $r" || echo "reload: no answer ($r)"
}

echo "== idle: $(reload)"
t0=$(ticks); w0=$(now)
"$build/bench/http/bench_flood" 127.0.0.1 "$port" "$attempts" "$hold" > "$work/flood.log" &
fpid=$!
pids+=($fpid)
for _ in $(seq 600); do grep -q attempted "$work/flood.log" 2>/dev/null && break; sleep 0.1; done
t1=$(ticks); w1=$(now)
head -1 "$work/flood.log"
echo "== during the attempts: service CPU $(cpu_pct "$t0" "$t1" "$w0" "$w1")% of a core"
for i in 1 2 3; do echo "== while held ($i): $(reload)"; sleep 1; done
wait "$fpid" || true
t2=$(ticks); w2=$(now)
tail -1 "$work/flood.log"
echo "== while the connections were held: service CPU $(cpu_pct "$t1" "$t2" "$w1" "$w2")% of a core"
echo "== over the whole flood: service CPU $(cpu_pct "$t0" "$t2" "$w0" "$w2")% of a core"
sleep 1
echo "== after: $(reload)"
awk '/^Threads|^VmRSS/ {printf "%s %s %s  ", $1, $2, $3} END {print ""}' "/proc/$pid/status"
