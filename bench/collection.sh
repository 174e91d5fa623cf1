#!/usr/bin/env bash
# A folder of many files: the new form (-j N) against the classic form run
# by xargs -P N, side by side in the same hyperfine calls, and prints a
# markdown table of medians and ratios to the best xargs.
#   bench/collection.sh [files] [seconds] [work folder]   (default 200 30 build/bench-collection)
# Needs hyperfine and sox.
set -euo pipefail
cd "$(dirname "$0")/.."
files=${1:-200}
seconds=${2:-30}
work=${3:-build/bench-collection}
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j --target toralune >/dev/null
tool=$PWD/build/toralune
mkdir -p "$work/in"
cd "$work"
if [ "$(ls in | wc -l)" != "$files" ]; then
  rm -f in/*
  sox -n -r 44100 -c 2 -b 16 one.wav synth "$seconds" whitenoise synth "$seconds" sine mix 440 vol 0.4
  for i in $(seq -w 1 "$files"); do cp one.wav "in/track $i.wav"; done
fi
cat in/* >/dev/null  # into the page cache

commands=()
names=()
for p in 1 2 4 8; do
  commands+=("find in -name '*.wav' -print0 | xargs -0 -P $p -I{} sh -c '$tool \"\$1\" \"out/\$(basename \"\$1\")\" >/dev/null' _ {}")
  names+=("classic form, xargs -P $p")
done
for j in 1 2 3 4 8; do
  commands+=("$tool -q -j $j -t out in/*.wav")
  names+=("toralune -j $j (precise filter)")
done
for j in 4 8; do
  commands+=("$tool -q -j $j --filter=classic --dither=truncate -t out in/*.wav")
  names+=("toralune -j $j --filter=classic --dither=truncate (the classic form's output)")
done
args=()
for c in "${commands[@]}"; do args+=("$c"); done
hyperfine --warmup 1 --runs "${RUNS:-7}" --prepare 'rm -rf out && mkdir out' --export-json times.json "${args[@]}" >/dev/null 2>&1

python3 - "$files" "$seconds" "${names[@]}" <<'PY'
import json, os, statistics, sys
files, seconds, names = sys.argv[1], sys.argv[2], sys.argv[3:]
results = json.load(open("times.json"))["results"]
medians = [statistics.median(r["times"]) for r in results]
best = min(m for n, m in zip(names, medians) if n.startswith("classic"))
print(f"{files} files of {seconds} s (44.1 kHz stereo, {os.cpu_count()} cores), "
      f"{len(results[0]['times'])} runs each, medians\n")
print("| command | median | × best xargs |")
print("|---|---:|---:|")
for n, m in zip(names, medians):
    print(f"| {n} | {m:.2f} s | {m / best:.2f} |")
PY
