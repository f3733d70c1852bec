#!/usr/bin/env bash
# The local demo: installs what is missing, builds, and starts a complete
# set-up on loopback —
#   a platform bus broker and an outside broker (mosquitto),
#   a stand-in of the platform's gateway service with three sample records
#     ("demo-realdata": realData with a JSON template, topic demo/realdata;
#      "demo-interval": every 5 s, plain JSON, topic demo/interval;
#      "demo-broken": its broker is down on purpose),
#   a producer of device data for three nodes (dev01..dev03),
#   tarnwick itself (HTTP API on 127.0.0.1:$PORT, default 9000),
# then shows every message arriving at the outside broker, per record, and
# a status line per record every 5 s.
# Ctrl-C stops everything it started.
#
#   scripts/demo.sh                 run until Ctrl-C
#   DEMO_SECONDS=20 scripts/demo.sh stop by itself after 20 s
#   DEMO_NO_BUILD=1                 skip install and build (tests)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-$root/build}
port=${PORT:-9000}

if [ -z "${DEMO_NO_BUILD:-}" ]; then
  bash scripts/install-deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$build" tarnwick tarnwick-demo-platform
fi

mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 20000))
    taken "$p" || { echo "$p"; return; }
  done
}
if taken "$port"; then
  echo "demo: port $port on 127.0.0.1 is taken; stop what uses it or run with PORT=<free port>" >&2
  exit 1
fi
bus_port=$(free_port)
out_port=$(free_port)
api_port=$(free_port)

run=${DEMO_DIR:-$root/out/demo}
rm -rf "$run"
mkdir -p "$run/etc" "$run/bus" "$run/out"
pids=()
cleanup() {
  trap - INT TERM EXIT
  # tarnwick first: once the bus broker is gone it would end on the lost
  # bus connection (status 1) instead of stopping on the signal.
  if [ -n "${tw_pid:-}" ]; then
    kill "$tw_pid" 2>/dev/null || true
    wait "$tw_pid" 2>/dev/null || true
  fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  echo "demo: stopped"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

for b in bus out; do
  p=$bus_port
  [ "$b" = out ] && p=$out_port
  printf 'user root\nlistener %s 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 100000\n' \
    "$p" > "$run/$b/mosquitto.conf"
  "$mosquitto" -c "$run/$b/mosquitto.conf" > "$run/$b/log.txt" 2>&1 &
  pids+=($!)
done

# The sample records the stand-in gateway service serves; the third one's
# broker is down on purpose (nothing listens on its port), so the status
# shows a failing record next to the healthy ones.
down_port=$(free_port)
cat > "$run/records.json" <<JSON
[
 {"id":"r1","name":"demo-realdata","type":"mqttClient",
  "settings":{"url":"tcp://127.0.0.1:$out_port","clientid":"demo-realdata","topic":"demo/realdata","qos":1,
   "messageType":"realData",
   "template":"{\"device\":\"{{.Uid}}\",\"temp\":{{.Fields.temp}},\"humidity\":{{.Fields.humidity}},\"at\":{{.Time}}}",
   "node":[{"id":"n1","uid":"dev01"},{"id":"n2","uid":"dev02"},{"id":"n3","uid":"dev03"}]}},
 {"id":"r2","name":"demo-interval","type":"mqttClient",
  "settings":{"url":"tcp://127.0.0.1:$out_port","clientid":"demo-interval","topic":"demo/interval","qos":0,
   "messageType":"interval","interval":5,
   "node":[{"id":"n1","uid":"dev01"},{"id":"n2","uid":"dev02"}]}},
 {"id":"r3","name":"demo-broken","type":"mqttClient",
  "settings":{"url":"tcp://127.0.0.1:$down_port","clientid":"demo-broken","topic":"demo/broken","qos":1,
   "messageType":"realData","timeout":2,
   "node":[{"id":"n3","uid":"dev03"}]}}
]
JSON
"$build/bin/tarnwick-demo-platform" "$api_port" "$run/records.json" > "$run/platform.log" 2>&1 &
pids+=($!)

cat > "$run/etc/config.ini" <<INI
[log]
level = info
file = tarnwick.log
[service]
enable = true
host = 127.0.0.1
port = $port
[data]
action = mqtt
[mqtt]
enable = true
host = 127.0.0.1
port = $bus_port
[traefik]
enable = false
[api]
gateway = 127.0.0.1:$api_port
INI

for _ in $(seq 100); do taken "$bus_port" && taken "$out_port" && taken "$api_port" && break; sleep 0.1; done

# Everything the outside broker receives, one line per message.
mosquitto_sub -h 127.0.0.1 -p "$out_port" -t 'demo/#' -v > "$run/received.txt" 2>&1 &
pids+=($!)
tail -n +1 -f "$run/received.txt" | sed -u 's/^demo\/realdata /[demo-realdata] /; s/^demo\/interval /[demo-interval] /' &
pids+=($!)

(cd "$run" && exec "$build/bin/tarnwick") > "$run/tarnwick.out" 2>&1 &
tw_pid=$!
pids+=($tw_pid)

# The producer: one data message per node every second.
(
  i=0
  while :; do
    for n in 1 2 3; do
      t=$(awk -v i="$i" -v n="$n" 'BEGIN { printf "%.2f", 20 + n + 3 * sin(i / 5) }')
      h=$(( (40 + i + 7 * n) % 60 + 20 ))
      now=$(date +%s%3N)
      mosquitto_pub -h 127.0.0.1 -p "$bus_port" -t "data/dev0$n" \
        -m "{\"modelId\":\"sensor\",\"nodeId\":\"node-$n\",\"uid\":\"dev0$n\",\"time\":$now,\"fields\":{\"temp\":$t,\"humidity\":$h},\"inputMap\":{}}" \
        2>/dev/null || true
    done
    i=$((i + 1))
    sleep 1
  done
) &
pids+=($!)

echo "demo: platform bus  mqtt://127.0.0.1:$bus_port   outside broker  mqtt://127.0.0.1:$out_port"
echo "demo: HTTP API      http://127.0.0.1:$port/gateway/mqttclient/   (curl -X PUT http://127.0.0.1:$port/gateway/mqttclient/reload)"
echo "demo: API viewer    http://127.0.0.1:$port/gateway/mqttclient/swagger/index.html"
echo "demo: status page   http://127.0.0.1:$port/gateway/mqttclient/status.html   (demo-broken's broker is down on purpose)"
echo "demo: records       $run/records.json (edit, then reload)    logs: $run/logs/tarnwick.log"
echo "demo: messages arriving at the outside broker (Ctrl-C stops everything):"

# One line per record every 5 s, from the status route.
(
  while sleep 5; do
    curl -s "http://127.0.0.1:$port/gateway/mqttclient/status" | python3 -c '
import json, sys
for r in json.load(sys.stdin)["records"]:
    err = r["lastError"]["text"]
    print("[status] %-14s %-10s in %5d  sent %5d  dropped %3d  waiting %4d%s" % (
        r["name"], r["state"], r["in"], r["published"] + r["acknowledged"], sum(r["dropped"].values()),
        r["queued"] + r["retrying"], "  last error: " + err if err else ""), flush=True)
' 2>/dev/null || true
  done
) &
pids+=($!)

if [ -n "${DEMO_SECONDS:-}" ]; then
  sleep "$DEMO_SECONDS"
else
  wait "$tw_pid" || true
  echo "demo: tarnwick ended; see $run/tarnwick.out and $run/logs/tarnwick.log" >&2
fi
