#!/usr/bin/env bash
# A 10-minute WAVE file into FLAC: toralune (de-emphasis, then the encoding
# in sections on the cores) against `flac -5` encoding the same file alone,
# and toralune on one core (one encoder, as `flac`), interleaved in rounds
# (bench/interleave.py), back to back. Writes its section of
# docs/PERFORMANCE.md: medians, their quartiles, and ratios to flac -5.
#   bench/flac_encode.sh [rounds] [work folder]   (default 15 build/bench-flac-encode)
# Needs sox and flac.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
rounds=${1:-15}
work=${2:-build/bench-flac-encode}
cd "$bench_root"
bench_build
tool=$bench_root/build/toralune
mkdir -p "$work"
cd "$work"
# Music-like material, as bench/flac.sh's: pink noise under tones.
[ -f ten.wav ] || sox -n -r 44100 -c 2 -b 16 ten.wav synth 600 pinknoise synth 600 sine mix 220-880 vol 0.3
cat ten.wav >/dev/null  # into the page cache
python3 "$bench_root/bench/interleave.py" "$rounds" times.json \
  "flac -s -5 -f -o flac.flac ten.wav" \
  "$tool -q -f --emphasis=all ten.wav toralune.flac" \
  "taskset -c 0 $tool -q -f --emphasis=all ten.wav one.flac" >/dev/null
cmp -s toralune.flac one.flac || { echo "bench/flac_encode.sh: the runs on all cores and on one differ" >&2; exit 1; }

python3 - "$rounds" <<'PY' > flac_encode.md
import json, statistics, sys
results = json.load(open("times.json"))["results"]
names = ["`flac -5` alone", "toralune, on the cores", "toralune on one core (`taskset -c 0`: `flac`'s one encoder, and the filter)"]
def quartiles(t):
    t = sorted(t)
    return t[len(t) // 4], statistics.median(t), t[(3 * len(t)) // 4]
yard = statistics.median(results[0]["times"])
print(f"A 10-minute 44.1 kHz stereo 16-bit WAVE file of noise and tones into FLAC (level 5, 4096-frame blocks), "
      f"back to back, {sys.argv[1]} rounds of each command once in a random order. toralune's FLAC from the cores "
      "is byte for byte its FLAC from one core.\n")
print("| command | median | quartiles | × flac -5 |")
print("|---|---:|---:|---:|")
for n, r in zip(names, results):
    lo, m, hi = quartiles(r["times"])
    print(f"| {n} | {m * 1000:.0f} ms | {lo * 1000:.0f}–{hi * 1000:.0f} ms | {m / yard:.2f} |")
PY
bench_section "FLAC encoding: \`bench/flac_encode.sh\`" < flac_encode.md
cat flac_encode.md
