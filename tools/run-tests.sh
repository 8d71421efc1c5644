#!/usr/bin/env bash
# Builds one configuration (or all of them) from this checkout and runs its
# tests. Usage: tools/run-tests.sh [x86_64|i386|asan|tsan|all] ...
# Build folders go to $BRASTEL_BUILD_ROOT (default: ./build).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${BRASTEL_BUILD_ROOT:-$root/build}"
jobs="${BRASTEL_JOBS:-$(nproc)}"
configs=("$@")
[ ${#configs[@]} -eq 0 ] && configs=(all)
[ "${configs[0]}" = all ] && configs=(x86_64 i386 asan tsan fuzz)

# The fuzz targets (clang, ASan+UBSan): each runs its seeds and a short
# campaign of BRASTEL_FUZZ_SECONDS (default 30), all in parallel.
run_fuzz() {
  local dir="$out/fuzz" secs="${BRASTEL_FUZZ_SECONDS:-30}"
  command -v clang++ >/dev/null || { echo "fuzz: clang++ is missing (tools/setup.sh installs it)"; return 1; }
  echo "=== fuzz: configure"
  CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRASTEL_FUZZ=ON \
    >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  echo "=== fuzz: build"
  if ! cmake --build "$dir" -j"$jobs" >"$dir.build.log" 2>&1; then
    grep -E -B2 -A6 'error|Error' "$dir.build.log" | head -80
    return 1
  fi
  echo "=== fuzz: ${secs} s per target"
  local names=()
  for b in "$dir"/fuzz/fuzz_*; do [ -x "$b" ] && names+=("$(basename "$b" | sed 's/^fuzz_//')"); done
  [ ${#names[@]} -gt 0 ] || { echo "fuzz: no target was built"; return 1; }
  printf '%s\n' "${names[@]}" |
    xargs -P "$jobs" -I{} "$root/fuzz/run.sh" {} "$secs" "$dir" >"$dir.run.log" 2>&1
  local rc=$?
  cat "$dir.run.log"
  local good
  good=$(grep -c 'no finding' "$dir.run.log")
  echo "$good passed, $(( ${#names[@]} - good )) failed"
  [ $rc -eq 0 ] && [ "$good" -eq ${#names[@]} ]
}

run_config() {
  local name="$1" flags=() filter=()
  case "$name" in
    x86_64) flags=() ;;
    i386) flags=(-DBRASTEL_M32=ON) ;;
    asan) flags=(-DBRASTEL_SANITIZE=ON) ;;
    # The threading layer, and the tests labelled "threads" (the
    # multiplexer's and the encoder's threads), under ThreadSanitizer.
    tsan) flags=(-DBRASTEL_TSAN=ON); filter=(-L '^(LIBLINUX|platform|threads)$') ;;
    fuzz) run_fuzz; return ;;
    *) echo "unknown configuration: $name" >&2; return 2 ;;
  esac
  local dir="$out/$name"
  echo "=== $name: configure"
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  echo "=== $name: build"
  if ! cmake --build "$dir" -j"$jobs" >"$dir.build.log" 2>&1; then
    grep -E -B2 -A6 'error|Error' "$dir.build.log" | head -80
    return 1
  fi
  echo "=== $name: test"
  if [ "$name" = asan ]; then
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  fi
  (cd "$dir" && ctest --output-on-failure --timeout 900 -j"$jobs" "${filter[@]}")
}

mkdir -p "$out"
status=0
for c in "${configs[@]}"; do
  if ! run_config "$c"; then
    echo "=== $c: FAILED"
    status=1
  else
    echo "=== $c: passed"
  fi
done
exit $status
