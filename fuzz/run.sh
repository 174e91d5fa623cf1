#!/usr/bin/env bash
# Builds the fuzz target with clang and runs it over the seed corpus.
#   fuzz/run.sh [seconds] [jobs]
# Findings land in build-fuzz/findings; the corpus grows in build-fuzz/corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${2:-1}
mkdir -p build-fuzz/corpus build-fuzz/findings
python3 fuzz/make_corpus.py build-fuzz/seeds >/dev/null
clang++ -std=c++20 -O1 -g -ffp-contract=off -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=all -Isrc \
  src/container.cpp src/driver.cpp src/filter_design.cpp src/passes.cpp fuzz/fuzz_toralune.cpp \
  -o build-fuzz/fuzz_toralune -lpthread
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
if [ "$jobs" -gt 1 ]; then
  extra=(-jobs="$jobs" -workers="$jobs")
else
  extra=()
fi
build-fuzz/fuzz_toralune -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix=build-fuzz/findings/ -print_final_stats=1 "${extra[@]}" \
  build-fuzz/corpus build-fuzz/seeds
