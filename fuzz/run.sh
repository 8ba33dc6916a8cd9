#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each of them.
#
#   fuzz/run.sh [SECONDS]   run each target for SECONDS (default 30), growing its corpus
#   fuzz/run.sh --ci        run each target for a bounded number of inputs grown from the
#                           seeds alone, with a fixed seed (nothing is written to
#                           fuzz/corpus); under 20 s after the build
#
# Environment: BUILD_DIR (default <repo>/build-fuzz), CC/CXX (default clang-14/clang++-14),
# JOBS (default 2), FUZZ_TARGETS (default all six), CI_RUNS (default 20000).
# A crash, a failed check, a leak or a hang stops the script with a non-zero status and
# prints the fuzzer's log; the input that caused it is left in <build>/artifacts/.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="${BUILD_DIR:-$root/build-fuzz}"
targets=(${FUZZ_TARGETS:-fuzz_command_line fuzz_event_writer fuzz_base64 fuzz_world fuzz_sdp_record fuzz_bluez_sdp})

mode=time
seconds=30
case "${1:-}" in
  --ci) mode=ci ;;
  "") ;;
  *[!0-9]*) echo "usage: $0 [SECONDS | --ci]" >&2; exit 2 ;;
  *) seconds="$1" ;;
esac

CC="${CC:-clang-14}" CXX="${CXX:-clang++-14}" cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELMO_BUILD_FUZZERS=ON -DTRELMO_WERROR=ON \
  -DTRELMO_BUILD_TESTS=OFF -DTRELMO_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}" -j "${JOBS:-2}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

mkdir -p "$build/artifacts"
for target in "${targets[@]}"; do
  seeds="$here/corpus/$target"
  args=(-max_len=4096 -timeout=10 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-")
  case "$target" in
    fuzz_command_line) args+=(-dict="$build/command_line.dict") ;;  # built from the table
    fuzz_world) args+=(-dict="$here/dict/world.dict") ;;
  esac
  if [[ $mode == ci ]]; then
    # libFuzzer writes new inputs into the first directory it is given: a scratch one, so
    # the seeds are only read. Fixed seed: the same inputs on every run.
    scratch="$build/ci-corpus/$target"
    rm -rf "$scratch" && mkdir -p "$scratch"
    args+=(-runs="${CI_RUNS:-20000}" -seed=1 "$scratch" "$seeds")
  else
    # New inputs go to the first directory; the seeds are read from the second.
    mkdir -p "$build/corpus/$target"
    args+=(-max_total_time="$seconds" "$build/corpus/$target" "$seeds")
  fi
  log="$build/artifacts/$target.log"
  echo "== $target ($mode)"
  if ! "$build/$target" "${args[@]}" >"$log" 2>&1; then
    cat "$log"
    echo "$target FAILED; the input is in $build/artifacts/" >&2
    exit 1
  fi
  grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || tail -n 3 "$log"
done
echo "all fuzz targets passed"
