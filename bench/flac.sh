#!/usr/bin/env bash
# A FLAC rip of an album: toralune against decoding with `flac -d` and
# encoding again with `flac` (the same compression level, 5, and block size),
# file by file and with xargs -P, side by side in the same hyperfine calls;
# and a single-file image with a CUESHEET block. Back to back and one-off
# (from cold, see bench/lib.sh). Writes its section of docs/PERFORMANCE.md:
# medians and ratios to the flac route.
#   bench/flac.sh [tracks] [seconds] [work folder]   (default 12 60 build/bench-flac)
# RUNS (default 5) sets the back-to-back runs, COLD_RUNS (default 3) the one-off ones.
# Needs hyperfine, sox and flac.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
tracks=${1:-12}
seconds=${2:-60}
work=${3:-build/bench-flac}
cd "$bench_root"
bench_build
tool=$bench_root/build/toralune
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

# One-off: the album with xargs -P 8 against toralune's default, and the
# image, each from cold.
hyperfine --runs "${COLD_RUNS:-3}" --prepare "$(bench_cold album/*.flac image.flac)" --export-json cold.json \
  "${commands[1]}" "${commands[3]}" "${commands[4]}" "${commands[5]}" >/dev/null 2>&1
cat album/* image.flac >/dev/null

python3 - "$tracks" "$seconds" "${names[@]}" <<'PY' > flac.md
import json, statistics, sys
tracks, seconds, names = sys.argv[1], sys.argv[2], sys.argv[3:]
results = json.load(open("times.json"))["results"]
medians = [statistics.median(r["times"]) for r in results]
print(f"{tracks} FLAC tracks of {seconds} s (44.1 kHz stereo 16-bit, level 5), and one image of them all "
      "whose CUESHEET block flags every other track; toralune against what a user does without it, "
      "`flac -d` to a WAVE file and `flac` back.\n")
print(f"Back to back: {len(results[0]['times'])} runs each.\n")
print("| command | median | × flac route (same files, same parallelism) |")
print("|---|---:|---:|")
yardstick = {0: 0, 1: 1, 2: 0, 3: 1, 4: 4, 5: 4}
for i, (n, m) in enumerate(zip(names, medians)):
    print(f"| {n} | {m:.2f} s | {m / medians[yardstick[i]]:.2f} |")
cold_results = json.load(open("cold.json"))["results"]
cold = [statistics.median(r["times"]) for r in cold_results]
print(f"\nOne-off: {len(cold_results[0]['times'])} runs each, each from cold (the FLAC files out of the "
      "page cache, the destinations removed, an idle second before).\n")
print("| command | median | × flac route |")
print("|---|---:|---:|")
for n, m, y in zip((names[1], names[3], names[4], names[5]), cold, (0, 0, 2, 2)):
    print(f"| {n} | {m:.2f} s | {m / cold[y]:.2f} |")
PY
bench_section "FLAC rips: \`bench/flac.sh\`" < flac.md
cat flac.md
