#!/usr/bin/env bash
# End-to-end load and scale benchmark, all on loopback:
#   platform broker (mosquitto) -> tarnwick -> outside broker (mosquitto)
# with the stand-in platform service serving the gateway records. The same
# load is run through a mosquitto bridge (platform broker -> a middle
# mosquitto bridging data/# -> outside broker) as the reference.
#
#   bench/forward/run.sh [BUILD_DIR] [load|scale|all|quick|noisy]     (default: build all)
#   bench/forward/run.sh BUILD_DIR latency [none|json] [RATE] [REPEATS]
#       REPEATS steps of 5 s at one rate (default 10000/s, 5 steps): straight
#       through the platform broker (consumer on it, no forwarder: the floor
#       of this machine), through the bridge and through tarnwick with 1
#       record, and through a minimal relay (forward_bench relay: one thread,
#       no decoding); prints every step, to show how the tail varies, and
#       in how many 100-ms windows latencies went over 2 ms (a tail packed
#       into a few windows is a stall of the machine that the chain drains);
#       LATENCY_DUMP=DIR keeps every latency of every step in DIR
#   bench/forward/run.sh BUILD_DIR profile [none|json] [RATE] [RECORDS]
#       one fixed-rate run (default none, 2000/s, 1 record) with tarnwick
#       under `perf record -g`; prints the top of the report
#   bench/forward/run.sh BUILD_DIR instructions [none|json] [RATE] [SECONDS] [RECORDS] [OTHER_BUILD_DIR...]
#       instructions per delivered message of tarnwick with RECORDS records
#       (default 1) on the same 100 uids (RATE counts deliveries: with N
#       records one incoming message is N deliveries), counted by
#       valgrind's callgrind over SECONDS (default 10) at RATE (default
#       200/s) after a warm-up run; with other builds, each is run the same
#       way and compared with the first. Counts repeat whatever else the
#       machine does, so two builds compare to a fraction of a percent
#       where CPU times vary by several.
#
# load:  bridge, and tarnwick realData with plain JSON / a JSON template, with
#        1 record and with 50 records sharing the 100 uids; then the RSS of
#        tarnwick with 1,000 records (each its own outside client).
# quick: the bridge and 1 record (plain JSON, JSON template) only, to compare
#        two builds.
# noisy: 1 healthy record (plain JSON) beside two on the same 100 uids:
#        one with a slow template, one on a QoS 1 broker that stops
#        answering (SIGSTOP) before the load starts; the healthy record's
#        row, with the same record alone before it for comparison.
# scale: 2,000 records, 20,000 distinct uids (10 per record): set-up time,
#        threads and RSS, then three times PUT reload and the time until all
#        are set up again.
# Prints markdown tables at the end (the build type with them: measure an
# optimised build, Release or the default RelWithDebInfo). Never fails on a
# figure.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=${1:-build}
what=${2:-all}
# QOS=1 (or 2): the records publish, and the bridge forwards, at that QoS.
# TW_SETTINGS: lines added to tarnwick's settings file (a section and keys).
qos=${QOS:-0}
case "$build" in /*) ;; *) build=$root/$build ;; esac
ninja -C "$build" tarnwick tarnwick-demo-platform forward_bench >/dev/null
bin=$build/bin
tool=$build/bench/forward/forward_bench
mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")

# Brokers and tarnwick hold one descriptor per client.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
pids=()
stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM

taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 20000))
    taken "$p" || { echo "$p"; return; }
  done
}
wait_port() {
  for _ in $(seq 200); do taken "$1" && return 0; sleep 0.05; done
  echo "nothing listens on port $1" >&2
  return 1
}

# broker NAME PORT [extra config lines]: a mosquitto on 127.0.0.1:PORT.
broker() {
  local dir=$work/$1
  mkdir -p "$dir"
  {
    printf 'user root\nlistener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$2"
    printf 'max_queued_messages 100000\nmax_inflight_messages 0\nset_tcp_nodelay true\nsys_interval 1\n'
    printf '%s\n' "${@:3}"
  } > "$dir/mosquitto.conf"
  "$mosquitto" -c "$dir/mosquitto.conf" > "$dir/log.txt" 2>&1 &
  pids+=($!)
  wait_port "$2"
}

# tarnwick_up RECORDS.json: the stand-in platform and tarnwick (default log
# level); sets tw_pid and api_port.
tarnwick_up() {
  local platform_port
  platform_port=$(free_port)
  "$bin/tarnwick-demo-platform" "$platform_port" "$1" > "$work/platform.log" 2>&1 &
  pids+=($!)
  wait_port "$platform_port"
  api_port=$(free_port)
  mkdir -p "$work/tw/etc"
  cat > "$work/tw/etc/config.ini" <<INI
[service]
enable = true
host = 127.0.0.1
port = $api_port
[data]
action = mqtt
[mqtt]
enable = true
host = 127.0.0.1
port = $bus_port
[traefik]
enable = false
[api]
gateway = 127.0.0.1:$platform_port
INI
  # Extra settings for tarnwick, e.g. TW_SETTINGS=$'[forward]\ninflight = 256'.
  [ -z "${TW_SETTINGS:-}" ] || printf '%s\n' "$TW_SETTINGS" >> "$work/tw/etc/config.ini"
  (cd "$work/tw" && exec ${wrap[@]+"${wrap[@]}"} "$bin/tarnwick") > "$work/tw/out.log" 2>&1 &
  tw_pid=$!
  pids+=($tw_pid)
  wait_port "$api_port"
}
wrap=()

# forwarder_up RECORDS PER_RECORD POOL TEMPLATE: fresh brokers, the records
# and tarnwick.
forwarder_up() {
  bus_port=$(free_port); out_port=$(free_port)
  broker bus "$bus_port"
  broker out "$out_port"
  "$tool" records --out-port "$out_port" --records "$1" --per-record "$2" --pool "$3" --template "$4" --qos "$qos" \
    > "$work/records.json"
  tarnwick_up "$work/records.json"
}

rows=()
scale_rows=()

# load_scenario NAME RECORDS TEMPLATE
load_scenario() {
  forwarder_up "$2" 100 100 "$3"
  rows+=("$("$tool" load --name "$1" --bus-port "$bus_port" --out-port "$out_port" --pid "$tw_pid" \
    --records "$2" --pool 100 | sed -n 's/^ROW//p')")
  stop_all
}

# bridge_up: a middle mosquitto on mid_port bridging data/# from the broker
# on bus_port to the one on out_port.
bridge_up() {
  broker mid "$mid_port" \
    "connection from-bus" "address 127.0.0.1:$bus_port" "topic data/# in $qos" "cleansession true" \
    "connection to-out" "address 127.0.0.1:$out_port" "topic data/# out $qos" "cleansession true"
}

bridge_scenario() {
  bus_port=$(free_port); out_port=$(free_port); mid_port=$(free_port)
  broker bus "$bus_port"
  broker out "$out_port"
  bridge_up
  local mid_pid=${pids[-1]}
  # The bridges connect asynchronously; the probe of the load tool waits
  # until data flows end to end.
  rows+=("$("$tool" load --name "mosquitto bridge (reference)" --bus-port "$bus_port" --out-port "$out_port" \
    --pid "$mid_pid" --records 1 --pool 100 | sed -n 's/^ROW//p')")
  stop_all
}

# scale_scenario RECORDS PER_RECORD POOL [--no-reload]
scale_scenario() {
  forwarder_up "$1" "$2" "$3" none
  echo "== scale: $1 records, $2 uids each out of $3" >&2
  while IFS= read -r line; do scale_rows+=("${line#SCALE}"); done < <(
    "$tool" scale --bus-port "$bus_port" --out-port "$out_port" --api-port "$api_port" --pid "$tw_pid" \
      --records "$1" --per-record "$2" --pool "$3" "${@:4}" | grep '^SCALE')
  if ! kill -0 "$tw_pid" 2>/dev/null; then
    echo "tarnwick ended during the scale run; its output:" >&2
    tail -n 20 "$work/tw/out.log" >&2
  fi
  stop_all
}

if [ "$what" = latency ]; then
  tmpl=${3:-none}; rate=${4:-10000}; repeats=${5:-5}
  # dump NAME: with LATENCY_DUMP=DIR set, every step's latencies go to
  # DIR/NAME.<step> (send time from the step's start and latency, µs).
  dump() {
    if [ -n "${LATENCY_DUMP:-}" ]; then
      mkdir -p "$LATENCY_DUMP"
      echo "--dump-latency $LATENCY_DUMP/$1"
    fi
  }
  bus_port=$(free_port); out_port=$(free_port); mid_port=$(free_port)
  broker bus "$bus_port"
  "$tool" load --name "platform broker only (no forwarder)" --bus-port "$bus_port" --out-port "$bus_port" \
    --pid "${pids[-1]}" --records 1 --pool 100 --rate "$rate" --repeat "$repeats" $(dump floor)
  broker out "$out_port"
  bridge_up
  "$tool" load --name "mosquitto bridge (reference)" --bus-port "$bus_port" --out-port "$out_port" \
    --pid "${pids[-1]}" --records 1 --pool 100 --rate "$rate" --repeat "$repeats" $(dump bridge)
  stop_all
  bus_port=$(free_port); out_port=$(free_port)
  broker bus "$bus_port"
  broker out "$out_port"
  "$tool" relay --bus-port "$bus_port" --out-port "$out_port" &
  pids+=($!)
  "$tool" load --name "minimal relay (one thread, no decoding)" --bus-port "$bus_port" --out-port "$out_port" \
    --pid "${pids[-1]}" --records 1 --pool 100 --rate "$rate" --repeat "$repeats" $(dump relay)
  stop_all
  forwarder_up 1 100 100 "$tmpl"
  "$tool" load --name "tarnwick, 1 record, $tmpl" --bus-port "$bus_port" --out-port "$out_port" --pid "$tw_pid" \
    --records 1 --pool 100 --rate "$rate" --repeat "$repeats" $(dump tarnwick)
  exit 0
fi

if [ "$what" = instructions ]; then
  command -v callgrind_control >/dev/null || { echo "valgrind is missing" >&2; exit 1; }
  tmpl=${3:-none}; rate=${4:-200}; secs=${5:-10}
  # A number after SECONDS is the record count; build directories follow.
  if [[ "${6:-}" =~ ^[0-9]+$ ]]; then n=$6; builds=("$build" "${@:7}"); else n=1; builds=("$build" "${@:6}"); fi
  results=()
  for b in "${builds[@]}"; do
    case "$b" in /*) ;; *) b=$root/$b ;; esac
    ninja -C "$b" tarnwick >/dev/null
    bin=$b/bin
    wrap=(valgrind --tool=callgrind "--callgrind-out-file=$work/callgrind.out.%p")
    forwarder_up "$n" 100 100 "$tmpl"
    # A slow start under valgrind: the warm-up's probe waits for the set-up.
    "$tool" load --name "warm-up" --bus-port "$bus_port" --out-port "$out_port" --pid "$tw_pid" \
      --records "$n" --pool 100 --rate "$rate" --lat-seconds "$secs"
    callgrind_control -z "$tw_pid" >/dev/null 2>&1
    "$tool" load --name "$b" --bus-port "$bus_port" --out-port "$out_port" --pid "$tw_pid" \
      --records "$n" --pool 100 --rate "$rate" --lat-seconds "$secs" --no-probe
    rm -f "$work"/callgrind.out.*
    callgrind_control -d "$tw_pid" >/dev/null 2>&1
    ir=$(cat "$work"/callgrind.out.* | sed -n 's/^summary: //p' | awk '{s += $1} END {print s}')
    results+=("$b|$ir|$((ir / (rate * secs)))")
    stop_all
  done
  echo
  echo "Instructions of tarnwick (all threads) over $secs s at $rate deliveries/s, $n record(s) ($tmpl), after a warm-up run"
  echo "(per message: per delivery; times $n for one incoming message):"
  echo
  echo "| build | instructions | per message | change |"
  echo "|---|---|---|---|"
  first=""
  for r in "${results[@]}"; do
    IFS='|' read -r b ir per <<< "$r"
    if [ -z "$first" ]; then first=$per; change="-"; else
      change=$(python3 -c "print('%+.2f%%' % (($per - $first) * 100 / $first))"); fi
    echo "| ${b#"$root"/} | $ir | $per | $change |"
  done
  exit 0
fi

if [ "$what" = syscalls ]; then
  command -v perf >/dev/null || { echo "perf is missing" >&2; exit 1; }
  tmpl=${3:-none}; rate=${4:-2000}; secs=${5:-10}
  events=raw_syscalls:sys_enter,syscalls:sys_enter_read,syscalls:sys_enter_write,syscalls:sys_enter_sendto
  events=$events,syscalls:sys_enter_recvfrom,syscalls:sys_enter_epoll_wait,syscalls:sys_enter_epoll_ctl
  events=$events,syscalls:sys_enter_futex,context-switches
  # count NAME PID: the system calls of PID over one fixed-rate step.
  count() {
    "$tool" load --name "warm-up" --bus-port "$bus_port" --out-port "$out_port" --pid "$2" \
      --records 1 --pool 100 --rate "$rate" --lat-seconds 2 >/dev/null
    perf stat -x, -e "$events" -p "$2" -o "$work/stat.txt" 2>/dev/null &
    local perf_pid=$!
    sleep 0.2
    "$tool" load --name "$1" --bus-port "$bus_port" --out-port "$out_port" --pid "$2" \
      --records 1 --pool 100 --rate "$rate" --lat-seconds "$secs" --no-probe
    kill -INT "$perf_pid"; wait "$perf_pid" || true
    local row="| $1 |"
    while IFS=, read -r n _ ev _; do
      [[ "$n" =~ ^[0-9]+$ ]] || continue
      row+=" $(python3 -c "print('%.2f' % ($n / ($rate * $secs)))") |"
    done < "$work/stat.txt"
    rows+=("$row")
  }
  bus_port=$(free_port); out_port=$(free_port); mid_port=$(free_port)
  broker bus "$bus_port"
  broker out "$out_port"
  bridge_up
  count "mosquitto bridge (reference)" "${pids[-1]}"
  stop_all
  forwarder_up 1 100 100 "$tmpl"
  count "tarnwick, 1 record, $tmpl" "$tw_pid"
  echo
  echo "System calls per message over $secs s at $rate messages/s (QoS $qos; the window starts a little before the load):"
  echo
  echo "| forwarder | all | read | write | sendto | recvfrom | epoll_wait | epoll_ctl | futex | context switches |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
  exit 0
fi

if [ "$what" = profile ]; then
  command -v perf >/dev/null || { echo "perf is missing" >&2; exit 1; }
  tmpl=${3:-none}; rate=${4:-2000}; n=${5:-1}
  forwarder_up "$n" 100 100 "$tmpl"
  perf record -F 2000 -g -p "$tw_pid" -o "$work/perf.data" 2>/dev/null &
  perf_pid=$!
  "$tool" load --name profile --bus-port "$bus_port" --out-port "$out_port" --pid "$tw_pid" \
    --records "$n" --pool 100 --rate "$rate" --lat-seconds 10
  kill -INT "$perf_pid"; wait "$perf_pid" || true
  perf report -i "$work/perf.data" --no-children --stdio -g none --percent-limit 0.7 2>/dev/null | grep -v "^$" | grep -v "^#" | head -60
  perf report -i "$work/perf.data" --no-children --stdio -g none --sort dso 2>/dev/null | grep -v '^#' | grep -v '^$' | head -20
  exit 0
fi

echo "build: $build ($build_type); $(nproc) cores; load average before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
if [ "$what" = load ] || [ "$what" = all ]; then
  bridge_scenario
  load_scenario "tarnwick, 1 record, plain JSON" 1 none
  load_scenario "tarnwick, 1 record, JSON template" 1 json
  load_scenario "tarnwick, 50 records, plain JSON" 50 none
  load_scenario "tarnwick, 50 records, JSON template" 50 json
  scale_scenario 1000 10 100 --no-reload
fi
# noisy_scenario: the healthy record r0 and two noisy neighbours on its
# uids; only r0's messages (topic out/r0) are booked by the load tool.
noisy_scenario() {
  bus_port=$(free_port); out_port=$(free_port); local silent_port; silent_port=$(free_port)
  broker bus "$bus_port"
  broker out "$out_port"
  broker silent "$silent_port"
  local silent_pid=${pids[-1]}
  "$tool" records --out-port "$out_port" --records 1 --per-record 100 --pool 100 --template none --qos "$qos" \
    > "$work/healthy.json"
  python3 - "$work/healthy.json" "$out_port" "$silent_port" > "$work/records.json" <<'PY'
import json, sys
recs = json.load(open(sys.argv[1]))
nodes = recs[0]["settings"]["node"]
def record(rid, port, topic, qos, template):
    return {"id": rid, "name": rid, "type": "mqttClient", "settings": {
        "url": "tcp://127.0.0.1:" + port, "clientid": rid, "topic": topic, "qos": qos, "timeout": 10,
        "messageType": "realData", "template": template, "node": nodes}}
# About a millisecond of template work per message.
recs.append(record("noisy-slow-template", sys.argv[2], "noisy/slow", 0, "{{range $i := until 20000}}{{end}}{{.Uid}}"))
recs.append(record("noisy-silent-broker", sys.argv[3], "noisy/silent", 1, ""))
print(json.dumps(recs))
PY
  tarnwick_up "$work/records.json"
  sleep 2  # every client connected
  kill -STOP "$silent_pid"
  rows+=("$("$tool" load --name "tarnwick, healthy record beside a slow template and a silent QoS $qos broker" \
    --bus-port "$bus_port" --out-port "$out_port" --pid "$tw_pid" --records 1 --pool 100 | sed -n 's/^ROW//p')")
  kill -CONT "$silent_pid"
  stop_all
}

if [ "$what" = noisy ] || [ "$what" = all ]; then
  load_scenario "tarnwick, 1 record, plain JSON (alone)" 1 none
  noisy_scenario
fi
if [ "$what" = quick ]; then
  bridge_scenario
  load_scenario "tarnwick, 1 record, plain JSON" 1 none
  load_scenario "tarnwick, 1 record, JSON template" 1 json
fi
if [ "$what" = scale ] || [ "$what" = all ]; then
  scale_scenario 2000 10 20000 --reloads 3
fi

echo
echo "Build type $build_type; load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ ${#rows[@]} -gt 0 ]; then
  echo
  echo "Rates are messages delivered at the outside broker per second (with 50 records one incoming"
  echo "message is 50 deliveries). Sustained: the highest step with < 0.1% loss whose deliveries kept"
  echo "pace (>= 95% of the asked rate). Latency: send on the platform broker -> arrival at the consumer,"
  echo "µs. CPU, context switches, RSS and threads: the forwarder process (tarnwick, or the middle"
  echo "mosquitto); the load tool (publisher and consumer) and the two brokers share the same cores."
  echo
  echo "| scenario | sustained delivered/s | incoming/s | p50 / p99 / p99.9 µs @ 2,000/s | p50 / p99 / p99.9 µs @ 10,000/s | CPU s per 100k @ 10,000/s | CPU s per 100k @ sustained | context switches per delivery @ 10,000/s | peak RSS MB (VmHWM) | threads | load tool CPU s per 100k @ sustained |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|"
  for r in "${rows[@]}"; do echo "$r|"; done
fi
if [ ${#scale_rows[@]} -gt 0 ]; then
  echo
  echo "| run | time measured | time | CPU s (since start / for the reload) | peak threads | peak RSS MB | threads after | RSS MB after | idle CPU % after |"
  echo "|---|---|---|---|---|---|---|---|---|"
  for r in "${scale_rows[@]}"; do echo "$r|"; done
fi
