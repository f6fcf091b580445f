#!/usr/bin/env bash
# Fuzz smoke run: builds the libFuzzer targets with clang in a build tree of
# their own, replays the saved regression inputs, then fuzzes each target for
# a while on a scratch copy of its corpus, two targets at a time. Fails when
# any regression input fails again or any run finds a crash, a leak, a
# timeout, undefined behaviour, an allocation past the memory limit or a
# broken property; the input that did it is kept and its path printed.
#
#   fuzz/run-smoke.sh [seconds per target, default 60] [target...]
#
# Environment: KV_FUZZ_BUILD   build tree (default: <repo>/build-fuzz)
#              KV_FUZZ_JOBS    build jobs (default 4)
#              KV_FUZZ_CMAKE_ARGS  more configure arguments
#              KV_FUZZ_TIMEOUT seconds one input may take (default 10)
#              KV_FUZZ_MAX_LEN longest input in bytes (default 1 MiB: large
#                              enough for size faults to show)
#              KV_FUZZ_PARALLEL targets fuzzed at once (default 2)
# To grow the corpus from a run's findings:
#   bin/<target> -merge=1 fuzz/corpus/<target> <scratch corpus>
set -euo pipefail

seconds=${1:-60}
shift || true
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
build=${KV_FUZZ_BUILD:-$repo/build-fuzz}
jobs=${KV_FUZZ_JOBS:-4}
timeout=${KV_FUZZ_TIMEOUT:-10}
max_len=${KV_FUZZ_MAX_LEN:-1048576}
parallel=${KV_FUZZ_PARALLEL:-2}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(dbd_parser_fuzz db_parser_fuzz convert_fuzz link_text_fuzz ca_fuzz ca_bridge_fuzz
    shell_line_fuzz acf_fuzz)
fi

# shellcheck disable=SC2086  # KV_FUZZ_CMAKE_ARGS is a list of arguments
CC=clang CXX=clang++ cmake -S "$repo" -B "$build" -G Ninja -DKV_FUZZ=ON -DKV_TESTS=OFF \
  -DKV_BENCH=OFF ${KV_FUZZ_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" --target fuzz_targets -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kv-fuzz-smoke.XXXXXX")

# One target: its summary line goes to $work/summary, each failure to
# $work/failed; what it printed to $work/report, shown once it is done.
run_target() {
  local target=$1 bin=$build/bin/$1 work=$scratch/$1
  mkdir -p "$work/corpus" "$work/artifacts"
  : >"$work/failed"
  {
    local regressions=("$here/regressions/$target"/*)
    if [ -e "${regressions[0]}" ]; then
      echo "== $target: replaying ${#regressions[@]} regression input(s)"
      if ! "$bin" -timeout="$timeout" "${regressions[@]}" >"$work/regressions.log" 2>&1; then
        tail -n 40 "$work/regressions.log"
        echo "$target (a regression input fails again; log $work/regressions.log)" >>"$work/failed"
      fi
    fi

    cp "$here/corpus/$target"/* "$work/corpus/"
    local dict=()
    [ -f "$here/dict/$target.dict" ] && dict=(-dict="$here/dict/$target.dict")
    echo "== $target: fuzzing for ${seconds}s"
    local status=0
    "$bin" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048 -max_len="$max_len" \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/" "${dict[@]}" "$work/corpus" \
      >"$work/fuzz.log" 2>&1 || status=$?
    local findings execs rate cov
    findings=$(find "$work/artifacts" -type f | wc -l)
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/fuzz.log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/fuzz.log")
    cov=$(grep -aoE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' "$work/fuzz.log" | tail -n 1 || true)
    echo "$target: ${execs:-?} runs, ${rate:-?}/s, $cov, findings $findings" >"$work/summary"
    if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
      grep -aE 'ERROR|SUMMARY|\*\*\*|#[0-9]+ 0x' "$work/fuzz.log" | head -n 40 || true
      echo "$target (exit $status; inputs in $work/artifacts, log $work/fuzz.log)" >>"$work/failed"
    fi
  } >"$work/report" 2>&1
  cat "$work/report"
}

running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$target" &
  running=$((running + 1))
done
wait

echo
failed=()
for target in "${targets[@]}"; do
  if [ ! -f "$scratch/$target/summary" ]; then
    echo "$target: did not finish"
    failed+=("$target (did not finish; see $scratch/$target)")
    continue
  fi
  cat "$scratch/$target/summary"
  while IFS= read -r line; do failed+=("$line"); done <"$scratch/$target/failed"
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "FUZZ SMOKE FAILED:"
  printf '  %s\n' "${failed[@]}"
  exit 1
fi
rm -rf "$scratch"
echo "fuzz smoke passed"
