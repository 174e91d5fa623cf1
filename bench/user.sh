#!/usr/bin/env bash
# What a user meets, each row timed against its yardstick in the same
# interleaved rounds (bench/interleave.py: each command once a round, in a
# random order) and given as the median of the rounds' ratios, with their
# quartiles: back to back (the source in the page cache, the destination
# replaced) and one-off (before each run its destination removed, `sync`, and
# an idle second, so that the run meets a fresh file and idle CPUs; the
# source stays cached, as a file just ripped or copied is); the shapes of
# audio whose silence the fast path must cross; a 10 s file; a pipe source
# against the same bytes through `cat | cat >`; one core (both sides pinned
# to the same CPU with taskset); a collection replacing its earlier outputs
# against the best `xargs -P` of the classic form. Every side runs without a
# shell of its own, or both through one (`sh -c`), never one side alone.
#   bench/user.sh [rounds] [group...]   (default 11, all groups)
# Groups: benchmark one-off shapes short pipe core collection. Given groups,
# the rows are printed only; with all of them, its section of
# docs/PERFORMANCE.md is written too. WORK (default build/bench-user) is the
# work folder; FILES and SECONDS_EACH (default 100 30) the collection; TOOL
# another binary to time instead of the build (nothing built then, nothing
# written to docs/PERFORMANCE.md: a figure of before a change, to set beside).
# The rows only, quickly: bench/user.sh 5 one-off shapes short pipe core
# Needs sox and python3; taskset (util-linux).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
rounds=${1:-11}
shift || true
all=(benchmark one-off shapes short pipe core collection)
groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=("${all[@]}")
work=${WORK:-build/bench-user}
cd "$bench_root"
if [ -n "${TOOL:-}" ]; then
  tool=$(realpath "$TOOL")
else
  bench_build
  tool=$bench_root/build/toralune
fi
interleave=$bench_root/bench/interleave.py
mkdir -p "$work"
cd "$work"
bench_gen noise.wav 44100 synth 600 whitenoise synth 600 sine mix 440 sine mix 3000 vol 0.4
# Signal, then digital silence to 10 minutes: tone and noise, a tone alone
# (a test signal or a fade's last note), noise alone.
bench_gen tone-noise-silence.wav 44100 synth 6 whitenoise synth 6 sine mix 440 sine mix 3000 vol 0.4 pad 0 594
bench_gen tone-silence.wav 44100 synth 6 sine 1000 vol 0.5 pad 0 594
bench_gen noise-silence.wav 44100 synth 6 whitenoise vol 0.4 pad 0 594
# A sound-effects disc: 1 s of tone and noise every 10 s.
bench_gen effects.wav 44100 synth 1 whitenoise synth 1 sine mix 440 sine mix 3000 vol 0.4 pad 0 9 repeat 59
# 30 s of zeros at both ends, 2 s gaps between 1-minute tracks.
if [ ! -f gaps.wav ]; then
  sox -n -r 44100 -c 2 -b 16 track.wav synth 58 whitenoise synth 58 sine mix 440 vol 0.4 pad 0 2
  sox -n -r 44100 -c 2 -b 16 edge.wav trim 0 30
  sox edge.wav track.wav track.wav track.wav track.wav track.wav track.wav track.wav track.wav track.wav edge.wav gaps.wav
  rm -f track.wav edge.wav
fi
bench_gen low.wav 6367 synth 600 whitenoise vol 0.4
bench_gen ten.wav 44100 synth 10 whitenoise synth 10 sine mix 440 sine mix 3000 vol 0.4
cat ./*.wav >/dev/null
cpu=$(( $(nproc) > 2 ? 2 : 0 ))  # the CPU both sides of a one-core row run on

want() { local g; for g in "${groups[@]}"; do [ "$g" = "$1" ] && return 0; done; return 1; }

# row NAME PREPARE YARDSTICK COMMAND...: one line a command, its ratio to
# the yardstick (median of the rounds, and their quartiles), the yardstick's
# median at the start of the row.
row() {
  local name=$1 prepare=$2
  shift 2
  if [ -n "$prepare" ]; then
    python3 "$interleave" --prepare "$prepare" "$rounds" row.json "$@"
  else
    python3 "$interleave" "$rounds" row.json "$@"
  fi
  python3 - "$name" "$tool" <<'PY'
import json, statistics, sys
name, tool = sys.argv[1], sys.argv[2]
results = json.load(open("row.json"))["results"]
base = results[0]["times"]
def quartiles(v):
    q = statistics.quantiles(v, n=4) if len(v) > 1 else [v[0]] * 3
    return q[0], statistics.median(v), q[2]
for i, r in enumerate(results[1:]):
    ratios = [t / b for t, b in zip(r["times"], base)]
    lo, mid, hi = quartiles(ratios)
    command = r["command"].replace(tool, "toralune").replace("taskset -c ", "taskset ").replace("|", "\\|")
    first = f"{name} | {statistics.median(base) * 1000:.1f} ms" if i == 0 else " | "
    print(f"| {first} | `{command}` | {statistics.median(r['times']) * 1000:.1f} ms | "
          f"**{mid:.2f}** ({lo:.2f}–{hi:.2f}) |")
PY
}

header() {
  echo
  echo "| what a user does | yardstick | command | median | × yardstick (quartiles) |"
  echo "|---|---:|---|---:|---:|"
}

oneoff='rm -rf out.wav copy.wav && sync && sleep 1'

{
echo "Each row's commands run interleaved with its yardstick (the first command of the row), $rounds rounds; the ratio is the median of the rounds' ratios, with the quartiles of those. One-off: before every run its destination is removed, \`sync\`, and a second of idle (the source stays in the page cache). One core: both sides pinned to CPU $cpu with \`taskset\`."
if want benchmark; then
  header
  row "10 min of noise and tones, back to back, replacing" "" "cp noise.wav copy.wav" \
    "$tool noise.wav out.wav" "$tool noise.wav out.wav A" "$tool -q -f noise.wav out.wav" "$tool -q -f -n noise.wav out.wav"
fi
if want one-off; then
  header
  row "the same, one-off, into a new destination" "$oneoff" "cp noise.wav copy.wav" \
    "$tool noise.wav out.wav" "$tool noise.wav out.wav A" "$tool -q -f noise.wav out.wav" "$tool -q -f -n noise.wav out.wav"
fi
if want shapes; then
  header
  for shape in "tone-noise-silence.wav:6 s of tone and noise, then digital silence to 10 min" \
               "tone-silence.wav:6 s of a 1 kHz tone, then digital silence to 10 min" \
               "noise-silence.wav:6 s of noise, then digital silence to 10 min" \
               "effects.wav:1 s of tone and noise every 10 s, 10 min" \
               "gaps.wav:30 s of zeros at both ends, 2 s gaps between 1-minute tracks" \
               "low.wav:10 min at 6367 S/sec"; do
    f=${shape%%:*}
    row "${shape#*:}" "" "cp $f copy.wav" \
      "$tool $f out.wav" "$tool $f out.wav A" "$tool -q -f $f out.wav" "$tool -q -f -n $f out.wav"
  done
fi
if want short; then
  header
  row "a 10 s file, back to back" "" "cp ten.wav copy.wav" "$tool ten.wav out.wav" "$tool -q -f ten.wav out.wav"
  row "a 10 s file, one-off" "$oneoff" "cp ten.wav copy.wav" "$tool ten.wav out.wav" "$tool -q -f ten.wav out.wav"
fi
if want pipe; then
  header
  row "a pipe source (10 min)" "" "sh -c 'cat noise.wav | cat > copy.wav'" \
    "sh -c 'cat noise.wav | $tool /dev/stdin out.wav >/dev/null'" "sh -c 'cat noise.wav | $tool -q -f - out.wav'"
fi
if want core; then
  header
  row "one core (10 min)" "" "taskset -c $cpu cp noise.wav copy.wav" \
    "taskset -c $cpu $tool noise.wav out.wav" "taskset -c $cpu $tool -q -f noise.wav out.wav" \
    "taskset -c $cpu $tool -q -f -n noise.wav out.wav"
fi
if want collection; then
  files=${FILES:-100} seconds=${SECONDS_EACH:-30}
  mkdir -p in
  if [ "$(ls in | wc -l)" != "$files" ]; then
    rm -f in/*
    sox -n -r 44100 -c 2 -b 16 one.wav synth "$seconds" whitenoise synth "$seconds" sine mix 440 vol 0.4
    for i in $(seq -w 1 "$files"); do cp one.wav "in/track$i.wav"; done
  fi
  cat in/* >/dev/null
  mkdir -p out-x out-t
  # The classic form as a script runs it, one process a file, no shell
  # between (xargs fills in the names); the best -P of these is the yardstick.
  best=
  best_time=
  for p in 4 8 $(nproc); do
    python3 "$interleave" 3 xargs.json "sh -c 'cd in && printf \"%s\\0\" *.wav | xargs -0 -P $p -I{} $tool {} ../out-x/{} >/dev/null'"
    t=$(python3 -c 'import json, statistics; print(statistics.median(json.load(open("xargs.json"))["results"][0]["times"]))')
    if [ -z "$best" ] || python3 -c "import sys; sys.exit(not $t < $best_time)"; then best=$p best_time=$t; fi
  done
  header
  row "$files files of $seconds s replacing earlier outputs (the best xargs: -P $best)" "" \
    "sh -c 'cd in && printf \"%s\\0\" *.wav | xargs -0 -P $best -I{} $tool {} ../out-x/{} >/dev/null'" \
    "sh -c '$tool -q -r -f -j 8 --emphasis=all -t out-t in'" \
    "sh -c '$tool -q -r -f -j 8 --emphasis=all --filter=classic --dither=truncate -t out-t in'"
fi
} > user.md
if [ ${#groups[@]} = ${#all[@]} ] && [ -z "${TOOL:-}" ]; then
  bench_section "What a user meets: \`bench/user.sh\`" < user.md
fi
cat user.md
