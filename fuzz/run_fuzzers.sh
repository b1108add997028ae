#!/usr/bin/env bash
# Builds kyvo's libFuzzer targets with clang 19 (AddressSanitizer, UndefinedBehavior-
# Sanitizer), writes their seed corpora, and runs each target in turn for a bounded time
# with the memory and per-input time limits of the project (-rss_limit_mb=2048,
# -timeout=10). Fails when any target reports a crash, a leak, a timeout, running out of
# memory or a sanitizer finding; the input that did it is left in WORK/artifacts/TARGET/.
#
# usage: fuzz/run_fuzzers.sh [--time SECONDS] [--build DIR] [--work DIR] [TARGET...]
#   --time SECONDS  how long each target runs (default 60)
#   --build DIR     the build directory (default build-fuzz)
#   --work DIR      corpora, seeds and artifacts (default WORK = BUILD/fuzz-work); the
#                   corpus each target grows is kept there, so a later run goes on from it
#   TARGET          database_image, where_expr, json_lines, csv, value_conversion,
#                   operations
#                   (default all)
# The targets run one after another, each in one process (never two at once), and the
# build uses at most KYVO_FUZZ_BUILD_JOBS (default 2) compile jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
build=build-fuzz
work=""
targets=()
while (($#)); do
  case "$1" in
    --time) seconds="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "run_fuzzers: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
((${#targets[@]})) || targets=(database_image where_expr json_lines csv value_conversion operations)
work="${work:-$build/fuzz-work}"

# The longest input each target is given: a database file of a few dozen pages written
# sparsely (fuzz/image_input.h), texts long enough to nest deeply, and the choices of a
# run of operations (one or two bytes per choice).
declare -A max_len=(
  [database_image]=131072
  [where_expr]=16384
  [json_lines]=16384
  [csv]=16384
  [value_conversion]=4096
  [operations]=2048
)

cxx=clang++-19
command -v "$cxx" >/dev/null || { echo "run_fuzzers: $cxx not found" >&2; exit 2; }
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

echo "== building the fuzz targets in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" "${launcher[@]}" \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DKYVO_BUILD_FUZZ=ON -DKYVO_BUILD_TESTS=OFF \
  >/dev/null
cmake --build "$build" -j "${KYVO_FUZZ_BUILD_JOBS:-2}" --target kyvo_fuzz_seeds \
  "${targets[@]/%/_fuzzer}"

echo "== writing the seed corpora"
"$build/fuzz/kyvo_fuzz_seeds" "$work/seeds"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
failed=()
for t in "${targets[@]}"; do
  [[ -n "${max_len[$t]:-}" ]] || { echo "run_fuzzers: no target $t" >&2; exit 2; }
  mkdir -p "$work/corpus/$t" "$work/artifacts/$t"
  echo "== $t for ${seconds}s"
  log="$work/$t.log"
  # The corpus directory comes first: libFuzzer adds what it finds there. Seeds and the
  # kept regression inputs are read only.
  inputs=("$work/corpus/$t" "$work/seeds/$t")
  [[ -d "fuzz/regressions/$t" ]] && inputs+=("fuzz/regressions/$t")
  status=0
  "$build/fuzz/${t}_fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -max_len="${max_len[$t]}" -dict="fuzz/dict/$t.dict" -reload=0 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/$t/" "${inputs[@]}" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  corpus=$(find "$work/corpus/$t" -type f | wc -l)
  echo "   ${runs:-?} executions, corpus of $corpus inputs (log: $log)"
  if ((status != 0)); then
    echo "   FAILED with status $status:" >&2
    grep -E "ERROR|SUMMARY|Test unit written|: .*(differently|abort)" "$log" | head -n 20 >&2 || true
    failed+=("$t")
  fi
done

if ((${#failed[@]})); then
  echo "== fuzzing found problems in: ${failed[*]} (inputs in $work/artifacts/)" >&2
  exit 1
fi
echo "== no findings"
