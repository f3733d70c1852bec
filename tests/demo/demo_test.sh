#!/usr/bin/env bash
# The local demo end to end: both working sample records' messages reach
# the outside broker, the status lines show the broken one beside them, and
# Ctrl-C (SIGINT) stops everything with status 0.
#   demo_test.sh BUILD_DIR
set -uo pipefail
build=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
port=$(( 30000 + RANDOM % 20000 ))

# A background job of a script ignores SIGINT unless told otherwise.
env --default-signal=INT DEMO_NO_BUILD=1 BUILD_DIR="$build" DEMO_DIR="$dir/run" PORT="$port" \
  bash "$root/scripts/demo.sh" > "$dir/demo.out" 2>&1 &
demo=$!

fail() {
  echo "FAIL: $*"
  echo "--- demo output"; tail -30 "$dir/demo.out"
  echo "--- tarnwick output"; tail -30 "$dir/run/tarnwick.out" 2>/dev/null
  echo "--- tarnwick log"; tail -30 "$dir/run/logs/tarnwick.log" 2>/dev/null
  kill -INT "$demo" 2>/dev/null; wait "$demo"; exit 1
}

ok=
for _ in $(seq 300); do
  if grep -q '^demo/realdata {"device":"dev0' "$dir/run/received.txt" 2>/dev/null &&
     grep -q '^demo/interval \[{"tagId":' "$dir/run/received.txt" 2>/dev/null; then
    ok=1
    break
  fi
  sleep 0.1
done
[ -n "$ok" ] || fail "the outside broker did not receive rendered messages of both records in 30 s"
grep -q "HTTP API      http://127.0.0.1:$port/" "$dir/demo.out" || fail "the URLs were not printed"
grep -q "status page   http://127.0.0.1:$port/gateway/mqttclient/status.html" "$dir/demo.out" ||
  fail "the status page's URL was not printed"
# The summary lines: the broken record shows as connecting with its error,
# the healthy ones as connected.
ok=
for _ in $(seq 150); do
  if grep -q '^\[status\] demo-broken *connecting .*last error: ' "$dir/demo.out" &&
     grep -q '^\[status\] demo-realdata *connected ' "$dir/demo.out"; then
    ok=1
    break
  fi
  sleep 0.1
done
[ -n "$ok" ] || fail "no status lines showing the broken record beside a healthy one"

kill -INT "$demo"
wait "$demo"
status=$?
[ "$status" -eq 0 ] || fail "exit status $status after SIGINT"
sleep 0.5
if pgrep -f "$dir/run" >/dev/null; then
  pgrep -af "$dir/run"
  fail "processes of the demo are still running"
fi
grep -q "收到关闭信号" "$dir/run/tarnwick.out" || fail "tarnwick did not stop on the signal"
echo "demo: both records delivered; stopped cleanly"
