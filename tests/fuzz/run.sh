#!/usr/bin/env bash
# Runs every fuzz target for a while from its committed seed corpus (corpus/<target>, which also
# keeps every input that once broke a property). New inputs go to a scratch folder, never into the
# repository; a failure leaves its input in that folder and ends the run with an error.
# Usage: tests/fuzz/run.sh BUILD_DIR [SECONDS_EACH] [TARGET ...]   (build: cmake --build --preset fuzz --target fuzzers)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "${1:?usage: tests/fuzz/run.sh BUILD_DIR [SECONDS_EACH] [TARGET ...]}")
seconds=${2:-25}
shift $(( $# >= 2 ? 2 : 1 ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(result_text_fuzz dependency_repair_fuzz quote_command_fuzz windows_command_line_fuzz
                                     utf8_json_fuzz bridge_args_fuzz update_version_fuzz)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vellumo-fuzz.XXXXXX")
keep=0
cleanup() { [ "$keep" = 1 ] || rm -rf "$scratch"; }
trap cleanup EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
status=0
for t in "${targets[@]}"; do
  mkdir -p "$scratch/$t/new" "$scratch/$t/found"
  log="$scratch/$t/log"
  # -max_len: answers and pip reports are larger than libFuzzer's default 4 KiB.
  if "$build/tests/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
       -print_final_stats=1 -artifact_prefix="$scratch/$t/found/" "$scratch/$t/new" "$here/corpus/$t" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    printf '%-28s ok   %10s runs  %s\n' "$t" "${runs:-?}" "$cov"
  else
    status=1
    keep=1
    printf '%-28s FAILED (input and log kept in %s)\n' "$t" "$scratch/$t"
    grep -E 'property broken|input:|got:|ERROR:|SUMMARY' "$log" | head -20 | sed 's/^/    /'
  fi
done
exit $status
