#!/usr/bin/env bash
# Runs one fuzz target over its seeds and then fuzzes it for SECONDS, under
# AddressSanitizer and UndefinedBehaviorSanitizer (UBSan halts on the first
# finding). A finding fails the run and prints the reproducer.
# Usage: fuzz/run.sh TARGET SECONDS [BUILD_DIR]   (TARGET without "fuzz_")
# With BRASTEL_FUZZ_RUNS=N the campaign also ends after N executions.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
name="${1:?usage: fuzz/run.sh TARGET SECONDS [BUILD_DIR]}"
secs="${2:?usage: fuzz/run.sh TARGET SECONDS [BUILD_DIR]}"
build="${3:-$here/../build/fuzz}"
bin="$build/fuzz/fuzz_$name"
[ -x "$bin" ] || { echo "fuzz: no target $bin (build the fuzz configuration first)" >&2; exit 2; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/findings"
seeds="$here/corpus/$name"
[ -d "$seeds" ] || seeds="$work/none"
mkdir -p "$seeds"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export NODP=1
runs=()
[ -n "${BRASTEL_FUZZ_RUNS:-}" ] && runs=(-runs="$BRASTEL_FUZZ_RUNS")
"$bin" -max_total_time="$secs" "${runs[@]}" -timeout=25 -rss_limit_mb=2560 -close_fd_mask=1 \
  -print_final_stats=1 -artifact_prefix="$work/findings/" "$work/corpus" "$seeds" \
  >"$work/log" 2>&1
rc=$?
execs=$(grep -m1 'stat::number_of_executed_units' "$work/log" | awk '{print $2}')
rate=$(grep -m1 'stat::average_exec_per_sec' "$work/log" | awk '{print $2}')
cov=$(grep -E '^#[0-9]+' "$work/log" | tail -1 | grep -o 'cov: [0-9]*' | awk '{print $2}')
# A slow unit is reported but is no finding; crashes, leaks, timeouts and
# running out of memory are.
found=$(ls "$work/findings" 2>/dev/null | grep -v '^slow-unit-' | head -1)
if [ $rc -ne 0 ] || [ -n "$found" ]; then
  echo "fuzz_$name: FINDING (exit $rc)"
  grep -E 'ERROR|runtime error|SUMMARY|^    #[0-9]' "$work/log" | head -40
  if [ -n "$found" ]; then
    echo "reproducer $found ($(stat -c %s "$work/findings/$found") bytes), base64:"
    base64 -w 76 "$work/findings/$found" | head -200
    echo "rerun: $bin <file>"
  fi
  exit 1
fi
echo "fuzz_$name: ${execs:-0} executions, ${rate:-0}/s, coverage ${cov:-?}, no finding"
