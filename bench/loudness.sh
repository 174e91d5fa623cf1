#!/usr/bin/env bash
# What measuring the loudness costs a conversion: a 10-minute file carrying
# ReplayGain and R128 tags converted with them recomputed (the default,
# --loudness-tags=update) against the same conversion leaving them as they
# are (keep), as WAVE (id3 TXXX frames) and as FLAC (Vorbis comments),
# interleaved in rounds (bench/interleave.py), back to back. Writes its
# section of docs/PERFORMANCE.md: medians, quartiles of the rounds' ratios.
#   bench/loudness.sh [rounds] [work folder]   (default 15 build/bench-loudness)
# Needs sox and flac (metaflac).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
rounds=${1:-15}
work=${2:-build/bench-loudness}
cd "$bench_root"
bench_build
tool=$bench_root/build/toralune
mkdir -p "$work"
cd "$work"
if [ ! -f rg.wav ]; then
  bench_gen plain.wav 44100 synth 600 whitenoise synth 600 sine mix 440 sine mix 3000 vol 0.4
  # The tags as a tagger writes them: an id3v2.3 chunk after the frames.
  python3 - plain.wav rg.wav <<'PY'
import struct, sys
tags = {"REPLAYGAIN_TRACK_GAIN": "-6.54 dB", "REPLAYGAIN_TRACK_PEAK": "0.988525",
        "REPLAYGAIN_ALBUM_GAIN": "-6.54 dB", "REPLAYGAIN_ALBUM_PEAK": "0.988525"}
frames = b"".join(b"TXXX" + struct.pack(">I", len(body)) + b"\0\0" + body
                  for body in (b"\0" + k.encode() + b"\0" + v.encode() for k, v in tags.items()))
frames += b"\0" * 64  # padding
size = len(frames)
syncsafe = bytes([(size >> 21) & 127, (size >> 14) & 127, (size >> 7) & 127, size & 127])
tag = b"ID3\x03\x00\x00" + syncsafe + frames
wave = open(sys.argv[1], "rb").read()
chunk = b"id3 " + struct.pack("<I", len(tag)) + tag + (b"\0" if len(tag) % 2 else b"")
out = wave[:4] + struct.pack("<I", len(wave) - 8 + len(chunk)) + wave[8:] + chunk
open(sys.argv[2], "wb").write(out)
PY
  flac -s -5 -f -o rg.flac plain.wav
  metaflac --set-tag=REPLAYGAIN_TRACK_GAIN="-6.54 dB" --set-tag=REPLAYGAIN_TRACK_PEAK=0.988525 \
    --set-tag=R128_TRACK_GAIN=-256 rg.flac
fi
cat rg.wav rg.flac >/dev/null  # into the page cache
# Each conversion must have rewritten the tags it was asked to.
"$tool" -q -f --emphasis=all rg.wav check.wav
"$tool" -q -f --emphasis=all --loudness-tags=keep rg.wav check-keep.wav
if cmp -s check.wav check-keep.wav; then echo "bench/loudness.sh: the tags were not updated" >&2; exit 1; fi

rows() {  # name, then the commands: keep first
  local name=$1
  shift
  python3 "$bench_root/bench/interleave.py" "$rounds" row.json "$@" >/dev/null
  python3 - "$name" "$tool" <<'PY'
import json, statistics, sys
name, tool = sys.argv[1], sys.argv[2]
results = json.load(open("row.json"))["results"]
base = results[0]["times"]
for i, r in enumerate(results):
    ratios = sorted(t / b for t, b in zip(r["times"], base))
    q = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else ratios * 3
    command = r["command"].replace(tool, "toralune")
    first = name if i == 0 else ""
    ratio = "" if i == 0 else f"**{statistics.median(ratios):.2f}** ({q[0]:.2f}–{q[2]:.2f})"
    print(f"| {first} | `{command}` | {statistics.median(r['times']) * 1000:.1f} ms | {ratio} |")
PY
}

{
  echo "A 10-minute 44.1 kHz stereo 16-bit file of noise and tones carrying ReplayGain tags (WAVE: id3 TXXX frames; FLAC: Vorbis comments, and R128_TRACK_GAIN), converted with every frame de-emphasised (\`--emphasis=all\`), back to back, $rounds rounds of each command once in a random order. The ratio is the median of the rounds' ratios to the same conversion with the tags kept, with its quartiles."
  echo
  echo "| file | command | median | × keep (quartiles) |"
  echo "|---|---|---:|---:|"
  rows "WAVE" \
    "$tool -q -f --emphasis=all --loudness-tags=keep rg.wav out.wav" \
    "$tool -q -f --emphasis=all rg.wav out.wav"
  rows "FLAC" \
    "$tool -q -f --emphasis=all --loudness-tags=keep rg.flac out.flac" \
    "$tool -q -f --emphasis=all rg.flac out.flac"
} > loudness.md
bench_section "Loudness tags: \`bench/loudness.sh\`" < loudness.md
cat loudness.md
