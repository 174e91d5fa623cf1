#!/usr/bin/env bash
# The filter's kernels on one core (build/kernel_bench, Google Benchmark):
# a worker's block, guessed and rejoined, at each level of kernels the CPU
# has, side by side with the plain frame-by-frame loop (the definition) and
# the bare recurrence, in one run with the repetitions interleaved. Writes
# its section of docs/PERFORMANCE.md: medians in million frames a second.
#   bench/kernels.sh [repetitions] [core]   (default 5, and core 1)
# Needs Google Benchmark (Debian libbenchmark-dev) for the build.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
repetitions=${1:-5}
core=${2:-1}
cd "$bench_root"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j4 --target kernel_bench >/dev/null
mkdir -p build/bench-kernels
cd build/bench-kernels
taskset -c "$core" "$bench_root/build/kernel_bench" --benchmark_repetitions="$repetitions" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_out=kernels.json --benchmark_out_format=json >/dev/null 2>&1

python3 - "$repetitions" "$core" <<'PY' > kernels.md
import json, sys
repetitions, core = sys.argv[1], sys.argv[2]
rate = {}
for b in json.load(open("kernels.json"))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        rate[b["run_name"]] = b["items_per_second"] / 1e6
print(f"A worker's block of 44.1 kHz stereo noise, filtered from a guess and rejoined, on core {core} "
      f"(`taskset`), {repetitions} repetitions in random order, medians in million frames a second. "
      "The yardstick is each design's plain loop of `src/dsp/filter.h` (the definition: filter, scale, "
      f"convert to the classic word, maxima, frame by frame): {rate['BM_FilterFrames']:.0f} classic, "
      f"{rate['BM_FilterFramesPrecise']:.0f} precise; the bare classic recurrence alone: "
      f"{rate['BM_Recurrence']:.0f}. A level the CPU lacks runs as the highest it has.\n")
print("| design | task | SSE2 pairs | AVX pairs | dither in AVX2 lanes | AVX-512 level | best × its plain loop |")
print("|---|---|---:|---:|---:|---:|---:|")
tasks = {0: "measuring", 1: "converting, classic word", 2: "converting, TPDF dither"}
for design in ("Classic", "Precise"):
    for task, label in tasks.items():
        cells, best = [], 0.0
        for level in (0, 1, 2, 3):
            r = rate.get(f"BM_GuessAndRejoin{design}/{task}/{level}")
            cells.append("–" if r is None else f"{r:.0f}")
            best = max(best, r or 0)
        plain = rate["BM_FilterFrames" + ("" if design == "Classic" else "Precise")]
        print(f"| {design.lower()} | {label} | {' | '.join(cells)} | {best / plain:.2f} |")
PY
bench_section "Kernels on one core: \`bench/kernels.sh\`" < kernels.md
cat kernels.md
