#!/usr/bin/env bash
# A FLAC rip of an album: toralune against decoding with `flac -d` and
# encoding again with `flac` (the same compression level, 5, and block size),
# file by file and with xargs -P, side by side in the same hyperfine calls;
# and a single-file image with a CUESHEET block. Prints a markdown table of
# medians and ratios to the flac route.
#   bench/flac.sh [tracks] [seconds] [work folder]   (default 12 60 build/bench-flac)
# Needs hyperfine, sox and flac.
set -euo pipefail
cd "$(dirname "$0")/.."
tracks=${1:-12}
seconds=${2:-60}
work=${3:-build/bench-flac}
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j --target toralune >/dev/null
tool=$PWD/build/toralune
mkdir -p "$work/album"
cd "$work"
if [ "$(ls album | wc -l)" != "$tracks" ]; then
  rm -f album/* image.*
  # Music-like material: pink noise under a few tones, so that FLAC has
  # something to predict.
  sox -n -r 44100 -c 2 -b 16 one.wav synth "$seconds" pinknoise synth "$seconds" sine mix 220-880 vol 0.3
  flac -s -f -5 -o one.flac one.wav
  for i in $(seq -w 1 "$tracks"); do cp one.flac "album/track $i.flac"; done
  # The image: every track back to back, every other one flagged PRE.
  flac -s -d -f -o one-dec.wav one.flac
  sox $(for i in $(seq 1 "$tracks"); do echo one-dec.wav; done) image.wav
  {
    echo 'FILE "image.wav" WAVE'
    for i in $(seq 1 "$tracks"); do
      printf '  TRACK %02d AUDIO\n' "$i"
      [ $((i % 2)) -eq 0 ] && echo '    FLAGS PRE'
      printf '    INDEX 01 %02d:%02d:00\n' $(( (i - 1) * seconds / 60 )) $(( (i - 1) * seconds % 60 ))
    done
  } > image.cue
  flac -s -f -5 --cuesheet=image.cue -o image.flac image.wav
  rm -f one.wav one-dec.wav image.wav
fi
cat album/* image.flac >/dev/null  # into the page cache
flacRoute='f="$1"; t="$(mktemp -p . dec-XXXXXX.wav)"; flac -s -d -f -o "$t" "$f" && flac -s -f -5 -o "out/$(basename "$f")" "$t"; rm -f "$t"'

commands=(
  "for f in album/*.flac; do sh -c '$flacRoute' _ \"\$f\"; done"
  "find album -name '*.flac' -print0 | xargs -0 -P 8 -I{} sh -c '$flacRoute' _ {}"
  "$tool -q -j 1 -t out album/*.flac"
  "$tool -q -j 8 -t out album/*.flac"
  "sh -c '$flacRoute' _ image.flac"
  "$tool -q -t out image.flac"
)
names=(
  "flac -d then flac, file by file"
  "flac -d then flac, xargs -P 8"
  "toralune -j 1"
  "toralune -j 8 (default)"
  "image: flac -d then flac"
  "image: toralune (flagged tracks only)"
)
hyperfine --warmup 1 --runs "${RUNS:-5}" --prepare 'rm -rf out && mkdir out' --export-json times.json "${commands[@]}" >/dev/null 2>&1

python3 - "$tracks" "$seconds" "${names[@]}" <<'PY'
import json, os, statistics, sys
tracks, seconds, names = sys.argv[1], sys.argv[2], sys.argv[3:]
results = json.load(open("times.json"))["results"]
medians = [statistics.median(r["times"]) for r in results]
print(f"{tracks} FLAC tracks of {seconds} s (44.1 kHz stereo 16-bit, level 5), and one image of them all; "
      f"{os.cpu_count()} cores, {len(results[0]['times'])} runs each, medians\n")
print("| command | median | × flac route (same files, same parallelism) |")
print("|---|---:|---:|")
yardstick = {0: 0, 1: 1, 2: 0, 3: 1, 4: 4, 5: 4}
for i, (n, m) in enumerate(zip(names, medians)):
    print(f"| {n} | {m:.2f} s | {m / medians[yardstick[i]]:.2f} |")
PY
