#!/usr/bin/env bash
# Instructions per render of the template benchmark's cases, counted by
# valgrind's callgrind: unlike times, the counts repeat exactly whatever
# else the machine is doing, so two builds can be compared to a fraction of
# a percent on a busy machine.
#
#   bench/template/instructions.sh BUILD_DIR [BUILD_DIR...]
#
# For each build: its template_bench is run once per case under callgrind
# and the instructions of the measured calls are divided by their number
# (execute only: Prepared::Execute with the conversion of the data into
# template values; parse and execute: Template / TemplateRealData). With
# two builds or more, each row also gives the change against the first.
set -euo pipefail
cd "$(dirname "$0")/../.."
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [BUILD_DIR...]" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cases="Execute_JsonShaped Execute_Range100 Execute_Printf ParseExecute_JsonShaped ParseExecute_Range100 ParseExecute_Printf"

# per_call FILE REGEX: instructions per call of the functions matching REGEX,
# divided by the calls of the first function matching it.
per_call() {
  python3 - "$1" "$2" <<'PY'
import re, sys
names, calls, cost = {}, {}, {}
callee, pending = None, False
for line in open(sys.argv[1], errors="replace"):
    line = line.rstrip("\n")
    m = re.match(r"c?fn=\((\d+)\)(?: (.*))?$", line)
    if m:
        if m.group(2): names[m.group(1)] = m.group(2)
        callee = m.group(1) if line.startswith("cfn=") else None
        continue
    if line.startswith("calls=") and callee:
        calls[callee] = calls.get(callee, 0) + int(line[6:].split()[0])
        pending = True
        continue
    if pending:
        parts = line.split()
        cost[callee] = cost.get(callee, 0) + int(parts[1])
        pending = False
want = re.compile(sys.argv[2])
hits = [k for k in names if want.search(names[k]) and k in calls]
# The measured call is the one with the most instructions in all; the
# others (the conversion) are added per call of it.
main = max(hits, key=lambda k: cost[k])
print(round(sum(cost[k] for k in hits) / calls[main]))
PY
}

declare -A ir
for b in "$@"; do
  bin=$b/bench/template/template_bench
  [ -x "$bin" ] || { echo "no $bin: build the target template_bench" >&2; exit 2; }
  for c in $cases; do
    out=$work/$(echo "$b" | tr '/' '_')-$c.out
    valgrind --tool=callgrind --callgrind-out-file="$out" "$bin" --benchmark_filter="^BM_${c}\$" \
      --benchmark_min_time=0.05 >/dev/null 2>&1
    case $c in
      Execute_*) re='Prepared::Execute(\[|\()|template_::FromDataMessage\(|template_::FromReadings\(' ;;
      ParseExecute_*) re='template_::TemplateRealData(\[|\()|template_::Template(\[|\()' ;;
    esac
    ir[$b,$c]=$(per_call "$out" "$re")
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
echo "Instructions per render (callgrind)."
