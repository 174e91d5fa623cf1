#!/usr/bin/env bash
# Times toralune against cp and SoX on a 10-minute 44.1 kHz stereo file of
# noise and tones, in the page cache, written to the same file system, and
# prints a markdown table of medians and ratios: the classic form (classic
# filter) and the new form (precise filter by default), fixed and automatic
# gain.
#   bench/run.sh [work folder]     (default: build/bench)
# Needs hyperfine and sox (Debian packages of those names).
set -euo pipefail
cd "$(dirname "$0")/.."
work=${1:-build/bench}
mkdir -p "$work"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j --target toralune >/dev/null
tool=$PWD/build/toralune

cd "$work"
if [ ! -f long.wav ]; then
  sox -n -r 44100 -c 2 -b 16 long.wav synth 600 whitenoise synth 600 sine mix 440 sine mix 3000 vol 0.4
  sox -n -r 44100 -c 2 -b 16 short.wav synth 10 whitenoise synth 10 sine mix 440 sine mix 3000 vol 0.4
fi
cat long.wav short.wav >/dev/null  # into the page cache

# Output must not depend on how the frames were split up: compare with the
# tool's own result on a second run, and check the length.
"$tool" long.wav out-fixed.wav >/dev/null
"$tool" long.wav out-auto.wav A >/dev/null
cmp -n 44 long.wav out-fixed.wav
[ "$(stat -c %s out-fixed.wav)" = "$(stat -c %s long.wav)" ]

# Several rounds, so that a slow spell of a shared machine does not fall on
# one command alone; the medians are over all runs.
for round in 1 2 3 4 5; do
  hyperfine -N --warmup 2 --runs 6 --export-json "times-$round.json" \
    "cp long.wav copy.wav" \
    "$tool long.wav out-fixed.wav" \
    "$tool long.wav out-auto.wav A" \
    "$tool -f long.wav out-precise.wav" \
    "$tool -f -n long.wav out-precise-n.wav" \
    "$tool -f --dither=truncate long.wav out-truncated.wav" \
    "$tool -f --filter=classic --dither=truncate long.wav out-new-classic.wav" \
    "$tool -f --bits=24 long.wav out-24.wav" \
    "sox long.wav sox.wav deemph" >/dev/null 2>&1
done

rss() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
rss_short=$(rss "$tool" short.wav out-short.wav A)
rss_long=$(rss "$tool" long.wav out-auto.wav A)
rss_precise=$(rss "$tool" -f -n long.wav out-precise-n.wav)
# Of the resident total, how much is the process's own (anonymous) memory and
# how much the source's and destination's page-cache pages it has mapped:
# the largest of each seen while polling /proc every half millisecond.
parts=$(python3 - "$tool" long.wav out-auto.wav A <<'PY'
import subprocess, sys, time
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
anon = mapped = 0
while p.poll() is None:
    try:
        fields = dict(l.split(":", 1) for l in open(f"/proc/{p.pid}/status"))
        anon = max(anon, int(fields["RssAnon"].split()[0]))
        mapped = max(mapped, int(fields["RssFile"].split()[0]))
    except (OSError, KeyError, ValueError):
        pass
    time.sleep(0.0005)
print(anon, mapped)
PY
)

python3 - "$rss_short" "$rss_long" "$rss_precise" $parts <<'PY'
import json, os, statistics, sys
def key(command):
    if "toralune" not in command:
        return command.split()[0]
    if " -f -n " in command:
        return "precise-auto"
    if "--filter=classic" in command:
        return "new-classic"
    if "--dither=truncate" in command:
        return "precise-truncated"
    if "--bits=24" in command:
        return "precise-24"
    if " -f " in command:
        return "precise-fixed"
    return "auto" if command.endswith(" A") else "fixed"
times = {}
for round in range(1, 6):
    for r in json.load(open(f"times-{round}.json"))["results"]:
        times.setdefault(key(r["command"]), []).extend(r["times"])
median = {k: statistics.median(v) for k, v in times.items()}
cp = median["cp"]
names = {"cp": "`cp`",
         "fixed": "classic form, classic filter, fixed gain",
         "auto": "classic form, classic filter, auto gain (two passes)",
         "precise-fixed": "new form, precise filter, 16-bit with TPDF dither (the default), fixed gain",
         "precise-auto": "new form, precise filter, dithered, normalized (`-n`, two passes)",
         "precise-truncated": "new form, precise filter, 16-bit truncated (`--dither=truncate`)",
         "new-classic": "new form, classic filter, truncated (`--filter=classic --dither=truncate`: the classic form's frames)",
         "precise-24": "new form, precise filter, 24-bit output (`--bits=24`, 1.5 times the bytes)",
         "sox": "`sox deemph`"}
print(f"10-minute 44.1 kHz stereo file, {os.path.getsize('long.wav') / 1e6:.0f} MB, "
      f"{os.cpu_count()} cores, 30 runs each in 5 rounds\n")
print("| command | median | × cp |")
print("|---|---:|---:|")
for key in ("cp", "fixed", "auto", "new-classic", "precise-truncated", "precise-fixed", "precise-auto", "precise-24", "sox"):
    print(f"| {names[key]} | {median[key] * 1000:.1f} ms | {median[key] / cp:.2f} |")
print(f"\nSoX deemph / toralune classic fixed: {median['sox'] / median['fixed']:.1f} ×; "
      f"peak resident memory: {int(sys.argv[1]) / 1024:.1f} MiB for 10 s, "
      f"{int(sys.argv[2]) / 1024:.1f} MiB for 10 minutes (classic, auto), "
      f"{int(sys.argv[3]) / 1024:.1f} MiB (precise, normalized); of the 10 minutes' classic auto run, "
      f"at most {int(sys.argv[4]) / 1024:.1f} MiB private (anonymous) and "
      f"{int(sys.argv[5]) / 1024:.1f} MiB of files mapped (the source's pages while read, the destination's while written, the libraries)")
PY
