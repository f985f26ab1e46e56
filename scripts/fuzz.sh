#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan and UBSan: the fuzz preset) and
# runs each for SECONDS (default 15), printing its executions per second. Inputs
# libFuzzer finds go to build-fuzz/fuzz-runs/<target>/corpus; the committed seeds
# in fuzz/corpus/<target> are only read. Every target runs; the script fails if
# any crashed, and prints the path of each input that made one crash.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-15}
targets=(frame session file_name settings service_answer service_response tunnel_record relay_notice doctor_facts)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

build=build-fuzz
# Function names in stack traces, when an llvm-symbolizer is installed (the
# sanitizers reject it under the name of its symbolic link).
if [[ -z ${ASAN_SYMBOLIZER_PATH:-} ]] && command -v llvm-symbolizer >/dev/null; then
  export ASAN_SYMBOLIZER_PATH=$(readlink -f "$(command -v llvm-symbolizer)")
fi
status=0
for target in "${targets[@]}"; do
  work=$build/fuzz-runs/$target
  mkdir -p "$work/corpus" "$work/crashes" "$work/tmp"
  # libFuzzer writes new inputs into the first folder only.
  folders=("$work/corpus" "fuzz/corpus/$target")
  [[ -d $build/fuzz/generated-corpus/$target ]] && folders+=("$build/fuzz/generated-corpus/$target")
  log=$work/fuzz.log
  # TMPDIR: the session target's scratch folders stay inside the build folder.
  if TMPDIR=$PWD/$work/tmp "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$work/crashes/" "${folders[@]}" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    echo "fuzz $target: $rate exec/s ($runs inputs in ${seconds}s)"
  else
    status=1
    echo "fuzz $target: CRASH (log: $log)"
    grep -E '^(property broken|terminate called|  what\(\)|==[0-9]+==ERROR|SUMMARY)' "$log" | head -n 6 | sed 's/^/  /'
    sed -n 's/.*Test unit written to /  crash input: /p' "$log"
  fi
done
exit $status
