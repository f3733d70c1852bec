#!/usr/bin/env bash
# Requests per second through the authorization filter (a token check and one
# Redis read per request) against the same route without the filter, in the
# same run: two tarnwick processes, one with auth.middleware on, one with it
# off, each loaded by wrk in turn with the same request (a GET under
# /gateway/mqttclient that the filter lets through, answered 404 by the
# error handler).
#   bench/auth/run.sh [BUILD_DIR] [DURATION] [CONNECTIONS]
# Needs the test Redis: scripts/test-servers.sh start DIR redis, then export
# DIR/env (set -a; . DIR/env; set +a).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
duration=${2:-20s}
conns=${3:-50}
: "${TW_REDIS_PORT:?start the test servers (scripts/test-servers.sh start DIR redis) and export DIR/env}"
command -v wrk >/dev/null || { echo "wrk is missing: scripts/install-deps.sh" >&2; exit 1; }
ninja -C "$build" tarnwick >/dev/null

work=$(mktemp -d)
pids=()
user="authbench-$$"
rcli() { redis-cli -h 127.0.0.1 -p "$TW_REDIS_PORT" --no-auth-warning -a "$TW_REDIS_PASS" "$@" >/dev/null; }
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rcli DEL "$user" || true
  rm -rf "$work"
}
trap cleanup EXIT

# A throw-away key for this run only, and a user who may view the route.
key=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
rcli SET "$user" '{"isSuper":false,"isShare":false,"permissions":["other.view","mqttclient.view"]}'
b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
input="$(printf '{"alg":"HS256","typ":"JWT"}' | b64url).$(printf '{"id":"%s"}' "$user" | b64url)"
sig=$(printf '%s' "$input" | openssl dgst -sha256 -hmac "$key" -binary | b64url)
token="$input.$sig"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
start() {  # start NAME EXTRA_INI -> port on stdout
  local dir="$work/$1" port
  port=$(free_port)
  mkdir -p "$dir/etc"
  printf '[log]\nlevel = error\n[service]\nenable = true\nhost = 127.0.0.1\nport = %s\n%s' "$port" "$2" \
    >"$dir/etc/config.ini"
  (cd "$dir" && exec "$OLDPWD/$build/bin/tarnwick" >"$dir/out.log" 2>&1) &
  pids+=($!)
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  echo "$port"
}
plain_port=$(start plain "")
auth_port=$(start auth "$(printf '[auth]\nmiddleware = true\nhmacKey = %s\n[redis]\nenable = true\nhost = 127.0.0.1\nport = %s\npassword = %s\n' \
  "$key" "$TW_REDIS_PORT" "$TW_REDIS_PASS")")

path=/gateway/mqttclient/none
check=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "http://127.0.0.1:$auth_port$path")
refused=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$auth_port$path")
echo "== check: with the token $check (404 expected: passed the filter), without $refused (401 expected)"
[ "$check" = 404 ] && [ "$refused" = 401 ] || { cat "$work"/auth/out.log >&2; exit 1; }

load() {  # load LABEL PORT
  echo "== $1: wrk 2 threads, $conns connections, $duration, GET $path"
  wrk -t2 -c"$conns" -d"$duration" --latency -H "Authorization: Bearer $token" "http://127.0.0.1:$2$path" |
    grep -E 'Requests/sec|Non-2xx|^ +Latency |^ +50%|^ +99%|requests in|Socket errors'
}
load "without the filter" "$plain_port"
load "with the filter (token check + Redis GET)" "$auth_port"
load "without the filter, again" "$plain_port"
load "with the filter, again" "$auth_port"
