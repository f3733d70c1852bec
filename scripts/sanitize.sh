#!/usr/bin/env bash
# Runs the built service under a sanitizer through the end-to-end tests, the
# demo test and the engine tests, and collects every report the test
# processes and the tarnwick children write.
#
#   scripts/sanitize.sh [address|thread]   (default: address, with undefined)
#
#   BUILD_DIR  build folder (default build-asan / build-tsan)
#   RUNS       how many times to run the tests (default 1; races are
#              intermittent, so repeat to look harder)
#   JOBS       ninja jobs (default 2)
#   FUZZ_SECONDS  how long to run each fuzz target, templates and the
#              authorization filter (address only; default 60, 0 skips them)
#
# Reports go to BUILD_DIR/sanitizer-reports/report.<pid>; the script prints a
# summary and exits non-zero when any report was written or a test failed.
# Under address the service also checks for leaks when it stops on a signal.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

kind=${1:-address}
case "$kind" in
  address) flags=address,undefined; build=${BUILD_DIR:-$root/build-asan} ;;
  thread) flags=thread; build=${BUILD_DIR:-$root/build-tsan} ;;
  *) echo "usage: $0 [address|thread]" >&2; exit 2 ;;
esac
runs=${RUNS:-1}

cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTW_SANITIZE="$flags" >/dev/null
ninja -C "$build" -j"${JOBS:-2}" tarnwick tarnwick-demo-platform forward_test gateway_test program_test pubsub_test \
  mqtt_test template_test auth_test auth_program_test logic_test
build=$(cd "$build" && pwd)

reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"

servers="$build/test-servers"
bash scripts/test-servers.sh start "$servers"
trap 'bash "$root/scripts/test-servers.sh" stop "$servers"' EXIT
# shellcheck disable=SC1091
set -a; . "$servers/env"; set +a

# Every sanitized process of the run (test binaries and the tarnwick
# children they start) writes its reports to a file of its own.
export ASAN_OPTIONS="log_path=$reports/report:detect_leaks=1"
export UBSAN_OPTIONS="log_path=$reports/report:print_stacktrace=1"
export TSAN_OPTIONS="log_path=$reports/report:suppressions=$root/scripts/tsan.supp:second_deadlock_stack=1"
export TW_BUILD_DIR="$build"

failed=0
cd "$build"
for run in $(seq 1 "$runs"); do
  echo "sanitize: $kind run $run of $runs"
  # The end-to-end tests (the tarnwick binary, the demo), the engine, the
  # publisher, the render budget's hostile templates and the MQTT client
  # layer, the authorization filter with hostile tokens and records, and
  # the platform data caches with lookups racing refreshes.
  ctest -L e2e --output-on-failure -j2 --timeout 600 || failed=1
  ctest -R '^(Gateway|ReadingCache|Publisher|Subscriber|Budget)|^(Token|PublicPath|Permission|AuthFilter)\.|^(Caches|Refresh|CacheStartup)\.' \
    --output-on-failure -j2 --timeout 600 || failed=1
  (cd tests/mqtt && ./mqtt_test --gtest_brief=1) || failed=1
done

# The fuzz targets, each for FUZZ_SECONDS (default 60; 0 skips them), under
# address only: libFuzzer needs its own build. template_fuzz feeds hostile
# templates (costly functions included) to the engine; auth_fuzz feeds
# requests, tokens and user records to the authorization filter.
if [ "$kind" = address ] && [ "${FUZZ_SECONDS:-60}" != 0 ]; then
  fuzz_build="$build-fuzz"
  cmake -S "$root" -B "$fuzz_build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTW_SANITIZE="$flags" -DTW_FUZZ=ON >/dev/null
  ninja -C "$fuzz_build" -j"${JOBS:-2}" template_fuzz auth_fuzz
  for target in template auth; do
    corpus="$fuzz_build/$target-corpus"
    mkdir -p "$corpus"
    cp "$root"/fuzz/$target/corpus/* "$corpus"/
    echo "sanitize: $target fuzzing for ${FUZZ_SECONDS:-60} s"
    (cd "$fuzz_build" && ASAN_OPTIONS=detect_leaks=1 ./fuzz/$target/${target}_fuzz \
      -max_total_time="${FUZZ_SECONDS:-60}" -rss_limit_mb=2048 -timeout=10 "$corpus" \
      >"$reports/$target-fuzz.log" 2>&1) || {
      failed=1
      tail -40 "$reports/$target-fuzz.log"
    }
  done
fi

shopt -s nullglob
files=("$reports"/report.*)
echo
echo "sanitize: $kind: ${#files[@]} report file(s) in $reports"
for f in "${files[@]}"; do
  echo "--- $f"
  # The headline of every report, then the summary lines.
  grep -E '^(WARNING|ERROR): |SUMMARY: |runtime error: ' "$f" | sort | uniq -c | head -20
done
[ "$failed" = 0 ] || echo "sanitize: some tests failed"
if [ ${#files[@]} -gt 0 ] || [ "$failed" != 0 ]; then
  exit 1
fi
echo "sanitize: clean"
