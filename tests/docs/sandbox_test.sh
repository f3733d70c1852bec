#!/usr/bin/env bash
# Runs the program as the systemd unit would, without systemd: as a user that
# owns nothing but its working folder, with no capabilities, no new
# privileges, the unit's umask, and the unit's system-call filter and
# address families (through seccomp_run; a call outside the filter kills
# it). It must start, read its settings, create logs/, forward a bus message
# to an outside broker through a template, answer its HTTP routes, reload,
# and stop on SIGTERM with status 0.
#   sandbox_test.sh <build folder> <unit file> <program>
# Needs root (to change user); exits 77 (skipped) otherwise. KEEP=1 keeps
# the work folder (settings, logs, output) for a look afterwards.
set -euo pipefail
build=$(cd "$1" && pwd)
unit=$2
program=$3
if [ "$(id -u)" -ne 0 ]; then
  echo "sandbox test skipped: needs root to run the program as another user"
  exit 77
fi
fail() { echo "FAIL: $*" >&2; exit 1; }
for c in setpriv systemd-analyze mosquitto mosquitto_pub mosquitto_sub curl; do
  command -v "$c" >/dev/null || [ -x "/usr/sbin/$c" ] || fail "$c is missing"
done
mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "${KEEP:-}" ] && { echo "kept $work"; return; }
  rm -rf "$work"
}
trap cleanup EXIT
chmod 0755 "$work"
# The user the service runs as: any number no account uses.
uid=61934

# -- the unit's filter, expanded to system call names --
# The first SystemCallFilter= line is the allow list; "~" lines take calls
# out of it. Groups (@name) are expanded by systemd-analyze, recursively.
expand() {
  local item=$1
  if [[ $item != @* ]]; then
    echo "$item"
    return
  fi
  local line
  systemd-analyze syscall-filter "$item" | tail -n +2 | sed 's/^ *//; /^#/d; /^$/d' | while read -r line; do
    expand "$line"
  done
}
mapfile -t filters < <(sed -n 's/^SystemCallFilter=//p' "$unit")
[ "${#filters[@]}" -ge 1 ] || fail "the unit has no SystemCallFilter="
[[ ${filters[0]} != ~* ]] || fail "the unit's first SystemCallFilter= is not an allow list"
: >"$work/allowed"
for g in ${filters[0]}; do expand "$g" >>"$work/allowed"; done
: >"$work/denied"
for f in "${filters[@]:1}"; do
  [[ $f == ~* ]] || fail "SystemCallFilter=$f: only one allow list is expected"
  for g in ${f#\~}; do expand "$g" >>"$work/denied"; done
done
sort -u "$work/allowed" -o "$work/allowed"
sort -u "$work/denied" -o "$work/denied"
comm -23 "$work/allowed" "$work/denied" >"$work/calls"
grep -qx setrlimit "$work/calls" && fail "setrlimit should be denied by the unit (@resources)"
grep -qx socket "$work/calls" || fail "the unit's filter denies socket()"
echo "system calls allowed: $(wc -l <"$work/calls")"
families=()
for f in $(sed -n 's/^RestrictAddressFamilies=//p' "$unit"); do
  case $f in
    AF_INET) families+=(inet) ;;
    AF_INET6) families+=(inet6) ;;
    AF_UNIX) families+=(unix) ;;
    *) fail "address family $f is not known to this test" ;;
  esac
done
umask_value=$(sed -n 's/^UMask=//p' "$unit")
[ -n "$umask_value" ] || fail "the unit sets no UMask="

# -- a platform bus, an outside broker and the platform's gateway service --
taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 20000))
    taken "$p" || { echo "$p"; return; }
  done
}
bus_port=$(free_port)
out_port=$(free_port)
api_port=$(free_port)
http_port=$(free_port)
for b in bus out; do
  p=$bus_port
  [ "$b" = out ] && p=$out_port
  mkdir -p "$work/$b"
  printf 'user root\nlistener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$p" >"$work/$b/mosquitto.conf"
  "$mosquitto" -c "$work/$b/mosquitto.conf" >"$work/$b/log.txt" 2>&1 &
  pids+=($!)
done
cat >"$work/records.json" <<JSON
[{"id":"r1","name":"sandboxed","type":"mqttClient",
  "settings":{"url":"tcp://127.0.0.1:$out_port","clientid":"sandboxed","topic":"sandbox/out","qos":1,
   "messageType":"realData","template":"{\"device\":\"{{.Uid}}\",\"temp\":{{.Fields.temp}}}",
   "node":[{"id":"n1","uid":"dev01"}]}}]
JSON
"$build/bin/tarnwick-demo-platform" "$api_port" "$work/records.json" >"$work/platform.log" 2>&1 &
pids+=($!)

# -- settings owned by root, readable by others; a working folder of the user --
mkdir -p "$work/etc" "$work/state"
cat >"$work/etc/config.ini" <<INI
[log]
level = info
file = tarnwick.log
[service]
enable = true
host = 127.0.0.1
port = $http_port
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
chmod 0755 "$work/etc"
chmod 0644 "$work/etc/config.ini"
chown "$uid:$uid" "$work/state"
chmod 0750 "$work/state"
cp "$program" "$build/tests/docs/seccomp_run" "$work/"
chmod 0755 "$work/tarnwick" "$work/seccomp_run"
for _ in $(seq 100); do taken "$bus_port" && taken "$out_port" && taken "$api_port" && break; sleep 0.1; done

mosquitto_sub -h 127.0.0.1 -p "$out_port" -t 'sandbox/#' -v >"$work/received.txt" 2>&1 &
pids+=($!)

(
  cd "$work/state"
  umask "$umask_value"
  exec setpriv --reuid="$uid" --regid="$uid" --clear-groups --inh-caps=-all --bounding-set=-all --no-new-privs -- \
    "$work/seccomp_run" "$work/calls" "${families[@]}" -- "$work/tarnwick" -config "$work/etc"
) >"$work/tarnwick.out" 2>&1 &
tw=$!
pids+=($tw)

show() {
  echo "--- tarnwick output"; tail -30 "$work/tarnwick.out"
  echo "--- tarnwick log"; tail -30 "$work/state/logs/tarnwick.log" 2>/dev/null || true
}
alive() {
  kill -0 "$tw" 2>/dev/null && return 0
  local st=0
  wait "$tw" || st=$?
  show
  fail "the program ended with status $st under the filter (159: killed for a call the filter denies)"
}

url="http://127.0.0.1:$http_port/gateway/mqttclient"
ok=
for _ in $(seq 300); do
  alive
  mosquitto_pub -h 127.0.0.1 -p "$bus_port" -t data/dev01 \
    -m '{"modelId":"m","nodeId":"n1","uid":"dev01","time":1700000000000,"fields":{"temp":21.5},"inputMap":{}}' 2>/dev/null || true
  if grep -qxF 'sandbox/out {"device":"dev01","temp":21.5}' "$work/received.txt"; then
    ok=1
    break
  fi
  sleep 0.1
done
[ -n "$ok" ] || { show; fail "no rendered message reached the outside broker in 30 s"; }
echo "forwarded: $(head -1 "$work/received.txt")"

curl -sf "$url/health" >/dev/null || { show; fail "GET /health"; }
curl -sf "$url/status" | grep -q '"name":"sandboxed"' || { show; fail "GET /status lacks the record"; }
curl -sf "$url/swagger/index.html" >/dev/null || { show; fail "GET /swagger/index.html"; }
curl -sf -X PUT "$url/reload" | grep -qF '"message":"重启成功"' || { show; fail "PUT /reload"; }
sleep 1
alive

kill -TERM "$tw"
set +e
wait "$tw"
status=$?
set -e
[ "$status" -eq 0 ] || { show; fail "exit status $status after SIGTERM (159: killed by the filter)"; }

# The log folder and file belong to the service user; the folder is 0755
# whatever the umask, the file follows the unit's umask.
log="$work/state/logs/tarnwick.log"
[ -f "$log" ] || fail "no logs/tarnwick.log in the working folder"
[ "$(stat -c %u "$work/state/logs")" = "$uid" ] || fail "logs/ is not the service user's"
[ "$(stat -c %a "$work/state/logs")" = 755 ] || fail "logs/ has mode $(stat -c %a "$work/state/logs"), not 755"
[ "$(stat -c %u "$log")" = "$uid" ] || fail "the log file is not the service user's"
[ $(( 0$(stat -c %a "$log") & 0$umask_value )) -eq 0 ] || fail "the log file ($(stat -c %a "$log")) ignores UMask=$umask_value"
grep -q "sandboxed 向服务器发送数据完成" "$log" || fail "the log lacks the send lines"
grep -q "收到关闭信号" "$work/tarnwick.out" || fail "the program did not stop on the signal"
echo "sandbox test passed"
