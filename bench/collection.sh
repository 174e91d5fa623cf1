#!/usr/bin/env bash
# A folder of many files: the new form (-j N) against the classic form run
# by xargs -P N, side by side in the same hyperfine calls, back to back (into
# an emptied folder each run) and one-off (from cold, see bench/lib.sh).
# Writes its section of docs/PERFORMANCE.md: medians and ratios to the best
# xargs.
#   bench/collection.sh [files] [seconds] [work folder]   (default 100 30 build/bench-collection)
# RUNS (default 5) sets the back-to-back runs, COLD_RUNS (default 3) the one-off ones.
# Needs hyperfine and sox.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
files=${1:-100}
seconds=${2:-30}
work=${3:-build/bench-collection}
cd "$bench_root"
bench_build
tool=$bench_root/build/toralune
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
hyperfine --warmup 1 --runs "${RUNS:-5}" --prepare 'rm -rf out && mkdir out' --export-json times.json "${commands[@]}" >/dev/null 2>&1

# One-off: the best xargs against the default -j 8, the folder out of the
# page cache before each run.
hyperfine --runs "${COLD_RUNS:-3}" --prepare "$(bench_cold in/*.wav)" --export-json cold.json \
  "${commands[3]}" "${commands[8]}" >/dev/null 2>&1
cat in/* >/dev/null

python3 - "$files" "$seconds" "${names[@]}" <<'PY' > collection.md
import json, statistics, sys
files, seconds, names = sys.argv[1], sys.argv[2], sys.argv[3:]
results = json.load(open("times.json"))["results"]
medians = [statistics.median(r["times"]) for r in results]
best = min(m for n, m in zip(names, medians) if n.startswith("classic"))
print(f"{files} files of {seconds} s (44.1 kHz stereo 16-bit), written into an emptied folder each run "
      "(a run writes the whole folder, so the kernel's writeback of earlier runs weighs on later ones).\n")
print(f"Back to back: {len(results[0]['times'])} runs each.\n")
print("| command | median | × best xargs |")
print("|---|---:|---:|")
for n, m in zip(names, medians):
    print(f"| {n} | {m:.2f} s | {m / best:.2f} |")
cold = [statistics.median(r["times"]) for r in json.load(open("cold.json"))["results"]]
runs = len(json.load(open("cold.json"))["results"][0]["times"])
print(f"\nOne-off: {runs} runs each, each from cold (the folder out of the page cache, "
      "the destinations removed, an idle second before).\n")
print("| command | median | × xargs -P 8 |")
print("|---|---:|---:|")
for n, m in zip((names[3], names[8]), cold):
    print(f"| {n} | {m:.2f} s | {m / cold[0]:.2f} |")
PY
bench_section "A folder of files: \`bench/collection.sh\`" < collection.md
cat collection.md
