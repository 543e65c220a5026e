#!/usr/bin/env bash
# Builds the release benchmarks and prints one table: each metric measured against its reference in
# this run on this machine, their ratio, the goal and whether it is met.
# Usage: scripts/bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh core shell e2e bench >&2
cmake --preset release >/dev/null
cmake --build --preset release --target line_source command_runner_bench download_bench service_bench history_bench real_toolkit_bench \
  vellumo-testhost shell_reference >&2

rows=$(mktemp)
trap 'rm -rf "$rows"' EXIT
# A program that fails leaves a row saying so; the others still run.
run() {
  local what=$1
  shift
  echo "== $what" >&2
  if ! "$@" >>"$rows"; then
    printf 'row\t%s\t-\t-\t-\t-\tnot measured: the benchmark failed (see above)\n' "$what" >>"$rows"
  fi
}
started=$(date +%s)
run "download" build/release/bench/download_bench
run "command runner" build/release/bench/command_runner_bench
run "service" build/release/bench/service_bench
run "history" build/release/bench/history_bench
run "desktop program" bench/shell_startup.sh build/release
run "formula preview" bench/formula_render.sh build/release
run "model fetch" bench/model_fetch_bench.sh
run "real toolkit" bench/real_toolkit_bench.sh

echo
echo "Benchmarks, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(( $(date +%s) - started )) s"
{
  printf 'metric\tours\treference\tratio\tgoal\tmet?\n'
  grep '^row' "$rows" | cut -f2-
} | column -t -s $'\t'
