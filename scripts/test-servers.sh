#!/usr/bin/env bash
# Starts and stops the servers the integration tests talk to, all on loopback.
#
#   scripts/test-servers.sh start DIR [NAME...]
#                                       start everything (or only the servers
#                                       named), wait until each answers, write
#                                       DIR/env (VAR=value lines)
#   scripts/test-servers.sh stop DIR    stop what start started (idempotent)
#
# Every port is picked free at start, so several copies can run at once on
# one machine. Each server has launch_<name> (start it, return at once),
# await_<name> (wait until it answers, write its env lines) and stop_<name>;
# add new servers to SERVERS below. All are launched first, then awaited, so
# the slow ones boot side by side.
set -euo pipefail

SERVERS=(rabbitmq mosquitto redis rediscluster postgres mariadb influxdb taos mongo)
root=$(cd "$(dirname "$0")/.." && pwd)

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

# Stops the process whose id the file holds (if it still runs), then
# removes the file.
stop_pidfile() {
  [ -f "$1" ] || return 0
  local pid; pid=$(cat "$1")
  if alive "$pid" && kill "$pid" 2>/dev/null; then
    wait_for 5 not_alive "$pid" || kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$1"
}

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

stop_mosquitto() { stop_pidfile "$dir/mosquitto/pid"; }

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

# -------------------------------------------------------------------- redis
# One server with a password for the default user and an ACL user, and a
# three-node cluster (primaries only) whose nodes ask for the same
# credentials. The cluster bus ports are picked free like the others.
REDIS_PASS='r3d@s/pa:ss%1'
REDIS_USER=tw-redis
REDIS_USER_PASS='u@ser/pa:ss%3'

redis_conf() {  # dir port
  cat <<EOF
port $2
bind 127.0.0.1 -::1
protected-mode no
daemonize no
save ""
appendonly no
dir $1
logfile $1/redis.log
requirepass "$REDIS_PASS"
masterauth "$REDIS_PASS"
user $REDIS_USER on ">$REDIS_USER_PASS" ~* &* +@all
EOF
}

redis_ping() { redis-cli --no-auth-warning -a "$REDIS_PASS" -h 127.0.0.1 -p "$1" ping | grep -q PONG; }

launch_redis() {
  local d="$dir/redis"
  mkdir -p "$d"
  local port; port=$(free_port)
  redis_conf "$d" "$port" >"$d/redis.conf"
  echo "$port" >"$d/port"
  redis-server "$d/redis.conf" >/dev/null 2>&1 &
  echo $! >"$d/pid"
}

await_redis() {
  local d="$dir/redis" port
  port=$(cat "$d/port")
  wait_for 10 redis_ping "$port" || die "redis does not answer on $port; see $d/redis.log"
  envline TW_REDIS_PORT "$port"
  envline TW_REDIS_PASS "$REDIS_PASS"
  envline TW_REDIS_USER "$REDIS_USER"
  envline TW_REDIS_USER_PASS "$REDIS_USER_PASS"
}

stop_redis() { stop_pidfile "$dir/redis/pid"; }

launch_rediscluster() {
  local i port bus d
  for i in 1 2 3; do
    d="$dir/rediscluster/$i"
    mkdir -p "$d"
    rm -f "$d/nodes.conf"
    port=$(free_port); bus=$(free_port)
    {
      redis_conf "$d" "$port"
      echo "cluster-enabled yes"
      echo "cluster-config-file $d/nodes.conf"
      echo "cluster-port $bus"
      echo "cluster-node-timeout 5000"
    } >"$d/redis.conf"
    echo "$port" >"$d/port"
    redis-server "$d/redis.conf" >/dev/null 2>&1 &
    echo $! >"$d/pid"
  done
}

cluster_ok() {
  local i
  for i in 1 2 3; do
    redis-cli --no-auth-warning -a "$REDIS_PASS" -h 127.0.0.1 -p "$(cat "$dir/rediscluster/$i/port")" cluster info |
      grep -q 'cluster_state:ok' || return 1
  done
}

await_rediscluster() {
  local i ports=() addrs=()
  for i in 1 2 3; do
    ports+=("$(cat "$dir/rediscluster/$i/port")")
    addrs+=("127.0.0.1:${ports[-1]}")
    wait_for 10 redis_ping "${ports[-1]}" || die "redis cluster node $i does not answer"
  done
  redis-cli --no-auth-warning -a "$REDIS_PASS" --cluster create "${addrs[@]}" --cluster-yes \
    >"$dir/rediscluster/create.log" 2>&1 || die "redis cluster create failed; see $dir/rediscluster/create.log"
  wait_for 20 cluster_ok || die "redis cluster did not become ready"
  envline TW_REDIS_CLUSTER_PORTS "${ports[*]}"
}

stop_rediscluster() {
  local i
  for i in 1 2 3; do stop_pidfile "$dir/rediscluster/$i/pid"; done
}

# --------------------------------------------------------------- postgresql
# A throw-away cluster run as the postgres user (the server refuses root),
# its data in a private temp folder that user can reach; password logins only.
PG_USER=tw-pg
PG_PASS="pg'p@ss/w:rd%4"

as_postgres() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

pg_bin() { ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1; }

launch_postgres() {
  local d="$dir/postgres" bin data port
  mkdir -p "$d"
  bin=$(pg_bin)
  [ -n "$bin" ] || die "postgresql server binaries not found"
  data=$(mktemp -d /tmp/tw-pg.XXXXXX)
  echo "$data" >"$d/data"
  chmod 700 "$data"
  printf '%s\n' "$PG_PASS" >"$data/pw"
  [ "$(id -u)" -ne 0 ] || chown -R postgres "$data"
  port=$(free_port)
  echo "$port" >"$d/port"
  as_postgres "$bin/initdb" -D "$data/db" -U "$PG_USER" --pwfile="$data/pw" -A scram-sha-256 --no-sync \
    -E UTF8 --locale=C.UTF-8 >"$d/initdb.log" 2>&1 || die "initdb failed; see $d/initdb.log"
  as_postgres "$bin/pg_ctl" -D "$data/db" -l "$data/server.log" -o \
    "-p $port -k $data -c listen_addresses=127.0.0.1,::1 -c fsync=off -c full_page_writes=off" start \
    >"$d/pg_ctl.log" 2>&1 || die "pg_ctl start failed; see $data/server.log"
}

await_postgres() {
  local d="$dir/postgres" port bin
  port=$(cat "$d/port")
  bin=$(pg_bin)
  wait_for 20 "$bin/pg_isready" -q -h 127.0.0.1 -p "$port" || die "postgresql does not answer on $port"
  envline TW_PG_PORT "$port"
  envline TW_PG_USER "$PG_USER"
  envline TW_PG_PASS "$PG_PASS"
  envline TW_PG_DB postgres
}

stop_postgres() {
  local d="$dir/postgres" data
  [ -f "$d/data" ] || return 0
  data=$(cat "$d/data")
  if [ -d "$data/db" ]; then
    as_postgres "$(pg_bin)/pg_ctl" -D "$data/db" -m immediate stop >/dev/null 2>&1 || true
  fi
  rm -rf "$data" "$d/data"
}

# ------------------------------------------------------------------ mariadb
# A throw-away server, its data in a private temp folder, listening on
# loopback TCP and on a socket in that folder. The test user and database
# are made at await time over the socket, where the account that ran
# mariadb-install-db logs in without a password.
MARIADB_USER=tw-maria
MARIADB_PASS='m@ria/pa:ss%8'
MARIADB_DB=twtest

maria_admin() {  # data folder, then mariadb client arguments
  local data=$1; shift
  mariadb --no-defaults --protocol=socket --socket="$data/sock" -u "$(id -un)" "$@"
}

launch_mariadb() {
  local d="$dir/mariadb" data port user=()
  mkdir -p "$d"
  command -v mariadbd >/dev/null || [ -x /usr/sbin/mariadbd ] || die "mariadb server not found"
  data=$(mktemp -d /tmp/tw-maria.XXXXXX)
  echo "$data" >"$d/data"
  port=$(free_port)
  echo "$port" >"$d/port"
  # The server refuses to run as root unless told to.
  [ "$(id -u)" -ne 0 ] || user=(--user=root)
  mariadb-install-db --no-defaults "${user[@]}" --datadir="$data/db" --skip-test-db \
    --auth-root-authentication-method=socket --skip-name-resolve >"$d/install-db.log" 2>&1 ||
    die "mariadb-install-db failed; see $d/install-db.log"
  /usr/sbin/mariadbd --no-defaults "${user[@]}" --datadir="$data/db" --socket="$data/sock" \
    --pid-file="$data/pid" --log-error="$d/server.log" --port="$port" --bind-address=127.0.0.1,::1 \
    --skip-networking=0 --skip-name-resolve --skip-log-bin --innodb-buffer-pool-size=16M \
    --innodb-log-file-size=8M --innodb-flush-log-at-trx-commit=0 --innodb-doublewrite=0 \
    --performance-schema=0 >/dev/null 2>&1 &
  echo $! >"$d/pid"
}

await_mariadb() {
  local d="$dir/mariadb" data port
  data=$(cat "$d/data")
  port=$(cat "$d/port")
  wait_for 30 maria_admin "$data" -e 'SELECT 1' || die "mariadb does not answer; see $d/server.log"
  maria_admin "$data" <<EOF || die "mariadb: cannot create the test user"
DROP USER IF EXISTS ''@'localhost';
CREATE DATABASE IF NOT EXISTS \`$MARIADB_DB\`;
CREATE USER '$MARIADB_USER'@'%' IDENTIFIED BY '$MARIADB_PASS';
GRANT ALL ON \`$MARIADB_DB\`.* TO '$MARIADB_USER'@'%';
EOF
  wait_for 10 mariadb --no-defaults --protocol=tcp -h 127.0.0.1 -P "$port" -u "$MARIADB_USER" \
    -p"$MARIADB_PASS" "$MARIADB_DB" -e 'SELECT 1' || die "mariadb does not answer on $port"
  envline TW_MARIADB_PORT "$port"
  envline TW_MARIADB_USER "$MARIADB_USER"
  envline TW_MARIADB_PASSWORD "$MARIADB_PASS"
  envline TW_MARIADB_DB "$MARIADB_DB"
}

stop_mariadb() {
  local d="$dir/mariadb" data
  [ -f "$d/data" ] || return 0
  data=$(cat "$d/data")
  stop_pidfile "$d/pid"
  rm -rf "$data" "$d/data"
}

# ----------------------------------------------------------------- influxdb
# InfluxDB 1.x with authentication, and UDP listeners on 127.0.0.1 and ::1
# that write each point at once into the database twudp.
INFLUX_USER=tw-influx
INFLUX_PASS='inf@ux/pa:ss%5'

launch_influxdb() {
  local d="$dir/influxdb" http rpc udp udp6
  # Fresh data on every start: the first user can only be made on an empty
  # server.
  rm -rf "$d/meta" "$d/data" "$d/wal"
  mkdir -p "$d"
  http=$(free_port); rpc=$(free_port); udp=$(free_port); udp6=$(free_port)
  echo "$http $udp $udp6" >"$d/ports"
  cat >"$d/influxdb.conf" <<EOF
reporting-disabled = true
bind-address = "127.0.0.1:$rpc"
[meta]
  dir = "$d/meta"
[data]
  dir = "$d/data"
  wal-dir = "$d/wal"
  query-log-enabled = false
[monitor]
  store-enabled = false
[continuous_queries]
  enabled = false
[http]
  bind-address = "127.0.0.1:$http"
  auth-enabled = true
  log-enabled = false
[logging]
  level = "warn"
  suppress-logo = true
[[udp]]
  enabled = true
  bind-address = "127.0.0.1:$udp"
  database = "twudp"
  batch-size = 1
  batch-timeout = "10ms"
[[udp]]
  enabled = true
  bind-address = "[::1]:$udp6"
  database = "twudp"
  batch-size = 1
  batch-timeout = "10ms"
EOF
  influxd run -config "$d/influxdb.conf" >"$d/influxd.log" 2>&1 &
  echo $! >"$d/pid"
}

await_influxdb() {
  local d="$dir/influxdb" http udp udp6
  read -r http udp udp6 <"$d/ports"
  wait_for 20 curl -sf "http://127.0.0.1:$http/ping" || die "influxdb does not answer on $http; see $d/influxd.log"
  # The first user may be created without credentials; after that every
  # request needs them.
  curl -sf -XPOST "http://127.0.0.1:$http/query" \
    --data-urlencode "q=CREATE USER \"$INFLUX_USER\" WITH PASSWORD '$INFLUX_PASS' WITH ALL PRIVILEGES" >/dev/null ||
    die "influxdb: cannot create the test user"
  curl -sf -XPOST -u "$INFLUX_USER:$INFLUX_PASS" "http://127.0.0.1:$http/query" \
    --data-urlencode "q=CREATE DATABASE twudp" >/dev/null || die "influxdb: cannot create the UDP database"
  envline TW_INFLUX_PORT "$http"
  envline TW_INFLUX_UDP_PORT "$udp"
  envline TW_INFLUX_UDP6_PORT "$udp6"
  envline TW_INFLUX_USER "$INFLUX_USER"
  envline TW_INFLUX_PASS "$INFLUX_PASS"
}

stop_influxdb() { stop_pidfile "$dir/influxdb/pid"; }

# ------------------------------------------------------------------ tdengine
# No TDengine server can be installed here: tests/db/taos_standin.py answers
# its REST interface (/rest/sql) with basic credentials or a token.
TAOS_USER=tw-taos
TAOS_PASS='t@os/pa:ss%6'
TAOS_TOKEN=tw-taos-token-7f3a

launch_taos() {
  local d="$dir/taos" port
  mkdir -p "$d"
  port=$(free_port)
  echo "$port" >"$d/port"
  python3 "$root/tests/db/taos_standin.py" --port "$port" --user "$TAOS_USER" --password "$TAOS_PASS" \
    --token "$TAOS_TOKEN" >"$d/standin.log" 2>&1 &
  echo $! >"$d/pid"
}

await_taos() {
  local d="$dir/taos" port
  port=$(cat "$d/port")
  wait_for 10 curl -sf -u "$TAOS_USER:$TAOS_PASS" -d 'CREATE DATABASE IF NOT EXISTS tsdb' \
    "http://127.0.0.1:$port/rest/sql" || die "TDengine stand-in does not answer on $port; see $d/standin.log"
  envline TW_TAOS_PORT "$port"
  envline TW_TAOS_USER "$TAOS_USER"
  envline TW_TAOS_PASS "$TAOS_PASS"
  envline TW_TAOS_TOKEN "$TAOS_TOKEN"
}

stop_taos() { stop_pidfile "$dir/taos/pid"; }

# ------------------------------------------------------------------- mongodb
# No MongoDB server can be installed here: tests/db/mongo_standin.py speaks
# the wire protocol (OP_QUERY handshake, OP_MSG, SCRAM-SHA-256) to the C
# driver. It needs Debian's python3 with python3-pymongo's bson module.
MONGO_USER=tw-mongo
MONGO_PASS='m0ngo-pa.ss_7'

launch_mongo() {
  local d="$dir/mongo" port
  mkdir -p "$d"
  port=$(free_port)
  echo "$port" >"$d/port"
  /usr/bin/python3 "$root/tests/db/mongo_standin.py" --port "$port" --user "$MONGO_USER" \
    --password "$MONGO_PASS" >"$d/standin.log" 2>&1 &
  echo $! >"$d/pid"
}

await_mongo() {
  local d="$dir/mongo" port
  port=$(cat "$d/port")
  wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" || die "MongoDB stand-in does not answer on $port; see $d/standin.log"
  envline TW_MONGO_PORT "$port"
  envline TW_MONGO_USER "$MONGO_USER"
  envline TW_MONGO_PASS "$MONGO_PASS"
}

stop_mongo() { stop_pidfile "$dir/mongo/pid"; }

# --------------------------------------------------------------------- main
case "$cmd" in
  start)
    if [ $# -gt 2 ]; then
      for s in "${@:3}"; do
        declare -F "launch_$s" >/dev/null || die "unknown server $s (known: ${SERVERS[*]})"
      done
      SERVERS=("${@:3}")
    fi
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
