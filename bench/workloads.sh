#!/usr/bin/env bash
# The classic form on the files users have, each run side by side with cp of
# the same file in the same hyperfine call: noise and tones, near-silence,
# silence between tracks, the lowest rate, short files, a pipe source, one
# core (and there the new form's default too); then the new form copying a
# file, and converting one track of an image. Writes its section of
# docs/PERFORMANCE.md: the table of medians as ratios to cp, back to back. Each row's commands run interleaved (bench/interleave.py): a
# row's runs take milliseconds, and a shared machine's speed changes within a
# second.
#   bench/workloads.sh [rounds] [work folder]   (default 15 build/bench-workloads)
# Needs sox and python3.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
runs=${1:-15}
work=${2:-build/bench-workloads}
cd "$bench_root"
bench_build
tool=$bench_root/build/toralune
interleave=$bench_root/bench/interleave.py
mkdir -p "$work"
cd "$work"
bench_gen noise.wav 44100 synth 600 whitenoise synth 600 sine mix 440 sine mix 3000 vol 0.4
# 99 % digital silence: 6 s of signal, then silence to 10 minutes.
bench_gen silence.wav 44100 synth 6 whitenoise vol 0.4 pad 0 594
# 30 s of zeros at both ends, 2 s gaps between 1-minute tracks.
if [ ! -f gaps.wav ]; then
  sox -n -r 44100 -c 2 -b 16 track.wav synth 58 whitenoise synth 58 sine mix 440 vol 0.4 pad 0 2
  sox -n -r 44100 -c 2 -b 16 edge.wav trim 0 30
  sox edge.wav track.wav track.wav track.wav track.wav track.wav track.wav track.wav track.wav track.wav edge.wav gaps.wav
fi
bench_gen low.wav 6367 synth 600 whitenoise vol 0.4
# The 6367 Hz file's size at 44.1 kHz: what its size alone costs.
bench_gen low-size.wav 44100 synth 86.64 whitenoise vol 0.4
bench_gen ten.wav 44100 synth 10 whitenoise vol 0.4
bench_gen minute.wav 44100 synth 60 whitenoise vol 0.4
# A sheet for the benchmark file: ten tracks of a minute, the fourth flagged
# PRE (the new form converts that one alone, and copies the rest).
{
  echo 'FILE "noise.wav" WAVE'
  for t in 0 1 2 3 4 5 6 7 8 9; do
    printf '  TRACK %02d AUDIO\n' $((t + 1))
    [ "$t" = 3 ] && echo '    FLAGS PRE'
    printf '    INDEX 01 %02d:00:00\n' "$t"
  done
} > one-flagged.cue
mkdir -p sheet-out
cat ./*.wav >/dev/null

row() {  # name, file, fixed command, auto command (or -)
  local name=$1 file=$2 fixed=$3 auto=$4
  local cmds=("cp $file copy.wav" "$fixed")
  [ "$auto" != - ] && cmds+=("$auto")
  python3 "$interleave" "$runs" row.json "${cmds[@]}"
  python3 - "$name" <<'PY'
import json, statistics, sys
r = [statistics.median(x["times"]) for x in json.load(open("row.json"))["results"]]
auto = f"{r[2] / r[0]:.2f}" if len(r) > 2 else "–"
print(f"| {sys.argv[1]} | {r[0] * 1000:.1f} ms | {r[1] / r[0]:.2f} | {auto} |")
PY
}

{
echo "The files users have, back to back: the classic form (the last three rows: the new form) against \`cp\` of the same file, $runs rounds (each command once a round, in a random order, by \`bench/interleave.py\`), medians. The rows through a buffer (\`dd\`) and through a pipe with nothing converted are the floors of the rows before them."
echo
echo "| workload (10 min, 44.1 kHz unless named) | cp | fixed ×cp | auto ×cp |"
echo "|---|---:|---:|---:|"
row "noise and tones (the benchmark)" noise.wav "$tool noise.wav out.wav" "$tool noise.wav out.wav A"
row "99 % digital silence" silence.wav "$tool silence.wav out.wav" "$tool silence.wav out.wav A"
row "30 s of zeros at both ends, 2 s gaps between tracks" gaps.wav "$tool gaps.wav out.wav" "$tool gaps.wav out.wav A"
row "6367 Hz" low.wav "$tool low.wav out.wav" "$tool low.wav out.wav A"
row "the 6367 Hz file's size (15 MB) at 44.1 kHz" low-size.wav "$tool low-size.wav out.wav" "$tool low-size.wav out.wav A"
# The same size's I/O alone, for scale: read into a buffer and written back.
row "the 15 MB file through a buffer, nothing converted (dd bs=512K)" low-size.wav "dd if=low-size.wav of=copy2.wav bs=512K status=none" -
row "10 s file" ten.wav "$tool ten.wav out.wav" "$tool ten.wav out.wav A"
row "1 min file" minute.wav "$tool minute.wav out.wav" "$tool minute.wav out.wav A"
# A short file's I/O alone, for scale: read into a buffer and written back.
row "the 10 s file through a buffer, nothing converted (dd bs=512K)" ten.wav "dd if=ten.wav of=copy2.wav bs=512K status=none" -
row "pipe source (cat x.wav \\| toralune /dev/stdin out.wav)" noise.wav "sh -c 'cat noise.wav | $tool /dev/stdin out.wav >/dev/null'" -
# The pipe's own cost, for scale: the same bytes through a pipe into a file.
row "the pipe alone, nothing converted (cat x.wav \\| cat > y.wav)" noise.wav "sh -c 'cat noise.wav | cat > copy2.wav'" -
row "one core (taskset -c 0)" noise.wav "taskset -c 0 $tool noise.wav out.wav" "taskset -c 0 $tool noise.wav out.wav A"
# The new form's default on one core: the precise filter and TPDF dither
# (automatic gain: -n).
row "one core, the new form's default (precise filter, dither; auto: \`-n\`)" noise.wav \
  "taskset -c 0 $tool -q -f noise.wav out.wav" "taskset -c 0 $tool -q -f -n noise.wav out.wav"
# The new form on the files it leaves alone or converts in part: a file
# copied as it is, and an image whose sheet flags one track of ten.
row "the new form copying a file as it is (\`--emphasis=none\`)" noise.wav "$tool -q -f --emphasis=none noise.wav out.wav" -
row "the new form, an image whose sheet flags one track of ten (auto: \`-n\`)" noise.wav \
  "$tool -q -f -t sheet-out one-flagged.cue" "$tool -q -f -n -t sheet-out one-flagged.cue"
} > workloads.md
bench_section "The files users have: \`bench/workloads.sh\`" < workloads.md
cat workloads.md
