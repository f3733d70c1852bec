#!/usr/bin/env bash
# The template benchmark's cases timed with this engine and with the
# reference renderer (html/template + sprig, reference/main.go) in one run,
# side by side: median µs per render of each and how many times faster this
# engine is. Run it on a quiet machine.
#
#   bench/template/compare.sh BUILD_DIR [REPETITIONS]
#
# The reference is built from Debian's packages (apt-get install golang-go
# golang-github-masterminds-sprig-dev), offline, in a throw-away GOPATH;
# without Go only this engine's figures are printed.
set -euo pipefail
cd "$(dirname "$0")/../.."
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [REPETITIONS]" >&2; exit 2; }
build=$1
reps=${2:-5}
bin=$build/bench/template/template_bench
[ -x "$bin" ] || { echo "no $bin: build the target template_bench" >&2; exit 2; }
cases=bench/template/cases
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if command -v go >/dev/null; then
  # Debian's sprig v3 sits in GOPATH layout; the ".../sprig/v3" import
  # resolves there only from a package inside a GOPATH tree with a go.mod.
  mkdir -p "$work/src/refbench"
  cp bench/template/reference/main.go "$work/src/refbench/"
  echo 'module refbench' >"$work/src/refbench/go.mod"
  (cd "$work/src/refbench" && GO111MODULE=off GOFLAGS= GOPATH="$work:/usr/share/gocode" go build -o "$work/reference-bench" .)
  "$work/reference-bench" -reps "$reps" "$cases" >"$work/reference.txt"
else
  echo "Go is not installed: the reference is skipped (apt-get install golang-go golang-github-masterminds-sprig-dev)." >&2
  : >"$work/reference.txt"
fi

"$bin" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 \
  --benchmark_format=json >"$work/ours.json"

python3 - "$work/reference.txt" "$work/ours.json" <<'PY'
import json, sys
ref = dict((l.split()[0], float(l.split()[1])) for l in open(sys.argv[1]) if l.strip())
ours = {}
for b in json.load(open(sys.argv[2]))["benchmarks"]:
    # One repetition gives no aggregates: its single run is the median.
    if b.get("aggregate_name") == "median" or b.get("run_type") == "iteration":
        scale = {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
        ours[b["run_name"].removeprefix("BM_")] = b["real_time"] * scale
names = []
for k in ours:
    n = k.split("_", 1)[1]
    if n not in names: names.append(n)
us = lambda v: "-" if v is None else f"{v / 1000:.1f} µs"
def ratio(r, o):
    return "-" if r is None or o is None else f"{r / o:.1f}×"
print("| template | reference execute | ours execute | ratio | reference parse+execute | ours parse+execute | ratio |")
print("|---|---|---|---|---|---|---|")
for n in names:
    re_, oe = ref.get("Execute_" + n), ours.get("Execute_" + n)
    rp, op = ref.get("ParseExecute_" + n), ours.get("ParseExecute_" + n)
    print(f"| {n} | {us(re_)} | {us(oe)} | {ratio(re_, oe)} | {us(rp)} | {us(op)} | {ratio(rp, op)} |")
print("Median wall time per render; ratio = reference / ours.")
PY
