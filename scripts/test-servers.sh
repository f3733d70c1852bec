#!/usr/bin/env bash
# Starts and stops the servers the integration tests talk to, all on loopback.
#
#   scripts/test-servers.sh start DIR   start everything, wait until each answers,
#                                       write DIR/env (VAR=value lines)
#   scripts/test-servers.sh stop DIR    stop what start started (idempotent)
#
# Every port is picked free at start, so several copies can run at once on
# one machine. Each server has launch_<name> (start it, return at once),
# await_<name> (wait until it answers, write its env lines) and stop_<name>;
# add new servers to SERVERS below. All are launched first, then awaited, so
# the slow ones boot side by side.
set -euo pipefail

SERVERS=(rabbitmq mosquitto)

die() { echo "test-servers: $*" >&2; exit 1; }

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || die "usage: $0 start|stop DIR"

# A free TCP port on 127.0.0.1 that no earlier call of this run handed out
# (remembered in a file: callers run this in a subshell).
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$(( 20000 + RANDOM % 40000 ))
    grep -qx "$p" "$dir/ports.taken" 2>/dev/null && continue
    if ! ss -Htln "sport = :$p" | grep -q .; then
      echo "$p" >>"$dir/ports.taken"
      echo "$p"
      return 0
    fi
  done
  die "no free port found"
}

# Waits until cmd succeeds, at most $1 seconds.
wait_for() {
  local limit=$1; shift
  local end=$(( $(date +%s%N) / 1000000 + limit * 1000 ))
  until "$@" >/dev/null 2>&1; do
    [ $(( $(date +%s%N) / 1000000 )) -lt "$end" ] || return 1
    sleep 0.1
  done
}

# True while the process runs (a zombie left for a parent that never reaps
# counts as ended).
alive() { local st; st=$(ps -o stat= -p "$1" 2>/dev/null) && [[ $st != Z* ]]; }
not_alive() { ! alive "$1"; }

envline() { printf '%s=%q\n' "$1" "$2" >>"$dir/env.tmp"; }

# ---------------------------------------------------------------- mosquitto
make_certs() {
  local d=$1
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=tarnwick test CA" \
    -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$d/server.key" -out "$d/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\nbasicConstraints=CA:FALSE\n' >"$d/san.ext"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
    -days 3650 -extfile "$d/san.ext" -out "$d/server.pem" 2>/dev/null
  # A second CA that signed nothing the brokers use: trusting only it must
  # make every TLS connection to the test brokers fail.
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=tarnwick other CA" \
    -keyout "$d/other-ca.key" -out "$d/other-ca.pem" 2>/dev/null
  chmod 644 "$d"/*.pem "$d"/*.key
}

launch_mosquitto() {
  local d="$dir/mosquitto"
  mkdir -p "$d"
  make_certs "$d"
  local user="tw-user" pass='p@ss/w:rd%1'
  : >"$d/passwd"
  mosquitto_passwd -b "$d/passwd" "$user" "$pass"
  chmod 600 "$d/passwd"
  local port auth tls ws wss
  port=$(free_port); auth=$(free_port); tls=$(free_port); ws=$(free_port); wss=$(free_port)
  cat >"$d/mosquitto.conf" <<EOF
user root
per_listener_settings true
max_queued_messages 1000000
max_queued_bytes 0
max_inflight_messages 0
persistence false
log_dest file $d/mosquitto.log
log_type error
log_type warning
log_type notice

listener $port 127.0.0.1
allow_anonymous true

listener $auth 127.0.0.1
allow_anonymous false
password_file $d/passwd

listener $tls 127.0.0.1
allow_anonymous true
cafile $d/ca.pem
certfile $d/server.pem
keyfile $d/server.key

listener $ws 127.0.0.1
protocol websockets
allow_anonymous true

listener $wss 127.0.0.1
protocol websockets
allow_anonymous true
cafile $d/ca.pem
certfile $d/server.pem
keyfile $d/server.key

listener 0 $d/mqtt.sock
allow_anonymous true
EOF
  echo "$port $auth $tls $ws $wss" >"$d/ports"
  mosquitto -c "$d/mosquitto.conf" >>"$d/mosquitto.log" 2>&1 &
  echo $! >"$d/pid"
}

await_mosquitto() {
  local d="$dir/mosquitto"
  local user="tw-user" pass='p@ss/w:rd%1'
  local port auth tls ws wss
  read -r port auth tls ws wss <"$d/ports"
  wait_for 5 mosquitto_pub -h 127.0.0.1 -p "$port" -t tw/ping -m x || die "mosquitto does not answer on $port"
  wait_for 5 test -S "$d/mqtt.sock" || die "mosquitto unix socket missing"
  envline TW_MQTT_PORT "$port"
  envline TW_MQTT_AUTH_PORT "$auth"
  envline TW_MQTT_USER "$user"
  envline TW_MQTT_PASS "$pass"
  envline TW_MQTT_TLS_PORT "$tls"
  envline TW_MQTT_WS_PORT "$ws"
  envline TW_MQTT_WSS_PORT "$wss"
  envline TW_MQTT_SOCK "$d/mqtt.sock"
  envline TW_TEST_CA "$d/ca.pem"
  envline TW_TEST_OTHER_CA "$d/other-ca.pem"
  envline TW_MQTT_CONF_DIR "$d"
}

stop_mosquitto() {
  local d="$dir/mosquitto"
  [ -f "$d/pid" ] || return 0
  local pid; pid=$(cat "$d/pid")
  if alive "$pid" && kill "$pid" 2>/dev/null; then
    wait_for 5 not_alive "$pid" || kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$d/pid"
}

# ----------------------------------------------------------------- rabbitmq
rabbit_env() {
  local d="$dir/rabbitmq"
  export HOME="$d/home"
  export RABBITMQ_NODENAME="tw$(cat "$d/id")@localhost"
  export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
  export RABBITMQ_NODE_PORT
  RABBITMQ_NODE_PORT=$(cat "$d/port")
  export RABBITMQ_DIST_PORT
  RABBITMQ_DIST_PORT=$(cat "$d/dist_port")
  export ERL_EPMD_PORT
  ERL_EPMD_PORT=$(cat "$d/epmd_port")
  export ERL_EPMD_ADDRESS=127.0.0.1
  export RABBITMQ_CONFIG_FILE="$d/rabbitmq.conf"
  export RABBITMQ_ENABLED_PLUGINS_FILE="$d/enabled_plugins"
  export RABBITMQ_MNESIA_BASE="$d/mnesia"
  export RABBITMQ_LOG_BASE="$d/log"
  export RABBITMQ_PID_FILE="$d/rabbit.pid"
  export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
  export RABBITMQ_CTL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
}

# rabbit_password_hashing_sha256: base64(salt || sha256(salt || password)).
rabbit_hash() {
  python3 - "$1" <<'EOF'
import base64, hashlib, os, sys
salt = os.urandom(4)
print(base64.b64encode(salt + hashlib.sha256(salt + sys.argv[1].encode()).digest()).decode())
EOF
}

launch_rabbitmq() {
  local d="$dir/rabbitmq"
  mkdir -p "$d/home" "$d/mnesia" "$d/log"
  echo "$$$RANDOM" >"$d/id"
  free_port >"$d/port"; free_port >"$d/dist_port"; free_port >"$d/epmd_port"
  local api; api=$(free_port)
  local user="tw-rabbit" pass='r@bbit/p:ss%2' vhost="tw/vhost"
  local hash; hash=$(rabbit_hash "$pass")
  cat >"$d/definitions.json" <<EOF
{"users":[{"name":"$user","password_hash":"$hash","hashing_algorithm":"rabbit_password_hashing_sha256","tags":"administrator"}],
 "vhosts":[{"name":"/"},{"name":"$vhost"}],
 "permissions":[{"user":"$user","vhost":"/","configure":".*","write":".*","read":".*"},
                {"user":"$user","vhost":"$vhost","configure":".*","write":".*","read":".*"}]}
EOF
  cat >"$d/rabbitmq.conf" <<EOF
listeners.tcp.default = 127.0.0.1:$(cat "$d/port")
management.tcp.ip = 127.0.0.1
management.tcp.port = $api
load_definitions = $d/definitions.json
loopback_users = none
log.console = false
log.file.level = warning
collect_statistics_interval = 500
EOF
  echo '[rabbitmq_management].' >"$d/enabled_plugins"
  # Server and command-line tools must share one cookie; write it before
  # either runs so neither makes its own.
  head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$d/home/.erlang.cookie"
  chmod 400 "$d/home/.erlang.cookie"
  (
    rabbit_env
    epmd -daemon
    setsid /usr/lib/rabbitmq/bin/rabbitmq-server >"$d/log/stdout.log" 2>&1 &
    echo $! >"$d/server.pid"
  )
  echo "$api" >"$d/api_port"
}

await_rabbitmq() {
  local d="$dir/rabbitmq"
  local user="tw-rabbit" pass='r@bbit/p:ss%2' vhost="tw/vhost"
  local api; api=$(cat "$d/api_port")
  (
    rabbit_env
    wait_for 40 /usr/lib/rabbitmq/bin/rabbitmq-diagnostics -q check_port_connectivity
  ) || die "rabbitmq did not start; see $d/log"
  wait_for 20 curl -sf -u "$user:$pass" "http://127.0.0.1:$api/api/overview" || die "rabbitmq management API does not answer"
  envline TW_RABBIT_PORT "$(cat "$d/port")"
  envline TW_RABBIT_API_PORT "$api"
  envline TW_RABBIT_USER "$user"
  envline TW_RABBIT_PASS "$pass"
  envline TW_RABBIT_VHOST "$vhost"
}

stop_rabbitmq() {
  local d="$dir/rabbitmq"
  [ -f "$d/id" ] || return 0
  (
    rabbit_env
    local pid; pid=$(cat "$d/server.pid" 2>/dev/null || echo 0)
    if [ "$pid" != 0 ] && alive "$pid"; then
      /usr/lib/rabbitmq/bin/rabbitmqctl -q stop >/dev/null 2>&1 || true
      wait_for 10 not_alive "$pid" || kill -9 -- "-$pid" 2>/dev/null || true
    fi
    epmd -port "$ERL_EPMD_PORT" -kill >/dev/null 2>&1 || true
  )
  rm -f "$d/id" "$d/server.pid"
}

# --------------------------------------------------------------------- main
case "$cmd" in
  start)
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    : >"$dir/env.tmp"
    : >"$dir/ports.taken"
    started=0
    trap '[ $started = 1 ] || { echo "test-servers: start failed, stopping what started" >&2; for s in "${SERVERS[@]}"; do stop_$s || true; done; }' EXIT
    for s in "${SERVERS[@]}"; do launch_$s; done
    for s in "${SERVERS[@]}"; do await_$s; done
    started=1
    mv "$dir/env.tmp" "$dir/env"
    echo "test-servers: started ${SERVERS[*]}; env in $dir/env"
    ;;
  stop)
    [ -d "$dir" ] || exit 0
    dir=$(cd "$dir" && pwd)
    for s in "${SERVERS[@]}"; do stop_$s; done
    ;;
  *) die "usage: $0 start|stop DIR" ;;
esac
