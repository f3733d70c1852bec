#!/usr/bin/env bash
# Instructions per render of the template benchmark's cases, counted by
# valgrind's callgrind: unlike times, the counts repeat exactly whatever
# else the machine is doing, so two builds can be compared to a fraction of
# a percent on a busy machine.
#
#   bench/template/instructions.sh BUILD_DIR [BUILD_DIR...]
#
# Each case runs twice under callgrind, for exactly N and 2N renders
# (TW_BENCH_ITERATIONS); the difference of the two totals divided by N is
# what one render costs, with start-up, parsing of the data files and the
# first-call costs left out (execute only: Prepared::Execute with the
# conversion of the data into template values; parse and execute: the
# whole render). With two builds or more, each row also gives the change
# against the first.
set -euo pipefail
cd "$(dirname "$0")/../.."
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [BUILD_DIR...]" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
n=20

cases=""
for kind in Execute ParseExecute; do
  for mode in realData interval; do
    for f in bench/template/cases/$mode/*.tmpl; do cases+=" ${kind}_$(basename "$f" .tmpl)"; done
  done
done

# total BIN CASE ITERATIONS: instructions of the whole run.
total() {
  local out=$work/callgrind.out
  TW_BENCH_ITERATIONS=$3 valgrind --tool=callgrind --callgrind-out-file="$out" "$1" \
    --benchmark_filter="^BM_$2(/|\$)" >/dev/null 2>&1
  sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$out"
}

declare -A ir
for b in "$@"; do
  bin=$b/bench/template/template_bench
  [ -x "$bin" ] || { echo "no $bin: build the target template_bench" >&2; exit 2; }
  for c in $cases; do
    one=$(total "$bin" "$c" $n)
    two=$(total "$bin" "$c" $((2 * n)))
    ir[$b,$c]=$(((two - one) / n))
  done
done

printf '| case |'; for b in "$@"; do printf ' %s |' "$b"; done; echo
printf '|---|'; for _ in "$@"; do printf -- '---|'; done; echo
for c in $cases; do
  printf '| %s |' "$c"
  first=${ir[$1,$c]}
  for b in "$@"; do
    v=${ir[$b,$c]}
    if [ "$b" = "$1" ]; then printf ' %s |' "$v"; else
      printf ' %s (%+.2f%%) |' "$v" "$(python3 -c "print(($v-$first)*100/$first)")"; fi
  done
  echo
done
echo "Instructions per render (callgrind, $n renders against $((2 * n)))."
