#!/usr/bin/env bash
# Times toralune against cp and SoX on a 10-minute 44.1 kHz stereo file of
# noise and tones, written to the same file system: back to back (the file in
# the page cache) and one-off (each run from cold, see bench/lib.sh). Writes
# its section of docs/PERFORMANCE.md, and README.md's table: the classic form
# (classic filter) and the new form (precise filter by default), fixed and
# automatic gain.
#   bench/run.sh [rounds] [work folder]     (default 3 build/bench)
# COLD_RUNS (default 9) sets the one-off runs: from cold, a shared virtual
# disk answers some reads from the host's cache and some not.
# Needs hyperfine and sox (Debian packages of those names).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
rounds=${1:-3}
work=${2:-build/bench}
cd "$bench_root"
bench_build
tool=$bench_root/build/toralune
mkdir -p "$work"
cd "$work"
if [ ! -f long.wav ]; then
  sox -n -r 44100 -c 2 -b 16 long.wav synth 600 whitenoise synth 600 sine mix 440 sine mix 3000 vol 0.4
  sox -n -r 44100 -c 2 -b 16 short.wav synth 10 whitenoise synth 10 sine mix 440 sine mix 3000 vol 0.4
fi
cat long.wav short.wav >/dev/null  # into the page cache

# The output must be whole: its header the source's, its length too.
"$tool" long.wav out-fixed.wav >/dev/null
"$tool" long.wav out-auto.wav A >/dev/null
cmp -n 44 long.wav out-fixed.wav
[ "$(stat -c %s out-fixed.wav)" = "$(stat -c %s long.wav)" ]

# Back to back, in several rounds, so that a slow spell of a shared machine
# does not fall on one command alone; the medians are over all runs.
for round in $(seq 1 "$rounds"); do
  hyperfine -N --warmup 2 --runs 5 --export-json "times-$round.json" \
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

# One-off: each run from cold, its destination fresh.
hyperfine --runs "${COLD_RUNS:-9}" --prepare "$(bench_cold long.wav)" --export-json cold.json \
  "cp long.wav copy.wav" \
  "$tool long.wav out.wav" \
  "$tool long.wav out.wav A" \
  "$tool -f long.wav out.wav" \
  "$tool -f -n long.wav out.wav" \
  "sox long.wav sox.wav deemph" >/dev/null 2>&1
cat long.wav >/dev/null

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

tables=$(python3 - "$rounds" "$rss_short" "$rss_long" "$rss_precise" $parts <<'PY'
import json, os, statistics, sys
rounds = int(sys.argv[1])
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
for round in range(1, rounds + 1):
    for r in json.load(open(f"times-{round}.json"))["results"]:
        times.setdefault(key(r["command"]), []).extend(r["times"])
median = {k: statistics.median(v) for k, v in times.items()}
cold_keys = ["cp", "fixed", "auto", "precise-fixed", "precise-auto", "sox"]
cold = {k: statistics.median(r["times"])
        for k, r in zip(cold_keys, json.load(open("cold.json"))["results"])}
runs = len(times["cp"])
cold_runs = len(json.load(open("cold.json"))["results"][0]["times"])
names = {"cp": "`cp`",
         "fixed": "classic form, classic filter, fixed gain",
         "auto": "classic form, classic filter, auto gain (two passes)",
         "precise-fixed": "new form, precise filter, 16-bit with TPDF dither (the default), fixed gain",
         "precise-auto": "new form, precise filter, dithered, normalized (`-n`, two passes)",
         "precise-truncated": "new form, precise filter, 16-bit truncated (`--dither=truncate`)",
         "new-classic": "new form, classic filter, truncated (`--filter=classic --dither=truncate`: the classic form's frames)",
         "precise-24": "new form, precise filter, 24-bit output (`--bits=24`, 1.5 times the bytes)",
         "sox": "`sox deemph`"}
mib = lambda kib: f"{int(kib) / 1024:.1f} MiB"
size = f"{os.path.getsize('long.wav') / 1e6:.0f} MB"
out = []
out.append(f"A 10-minute 44.1 kHz stereo 16-bit file of noise and tones ({size}), "
           "written to a file on the same file system (`cp` replaces an existing copy, "
           "as the tool replaces its destination).\n")
out.append(f"Back to back: {runs} runs each in {rounds} rounds, the source in the page cache.\n")
out.append("| command | median | × cp |")
out.append("|---|---:|---:|")
for k in ("cp", "fixed", "auto", "new-classic", "precise-truncated", "precise-fixed", "precise-auto", "precise-24", "sox"):
    out.append(f"| {names[k]} | {median[k] * 1000:.1f} ms | {median[k] / median['cp']:.2f} |")
out.append(f"\nOne-off: {cold_runs} runs each, each from cold (the source out of the page cache, "
           "the destination removed, an idle second before).\n")
out.append("| command | median | × cp |")
out.append("|---|---:|---:|")
for k in cold_keys:
    out.append(f"| {names[k]} | {cold[k] * 1000:.1f} ms | {cold[k] / cold['cp']:.2f} |")
out.append(f"\nPeak resident memory: {mib(sys.argv[2])} for a 10 s file, {mib(sys.argv[3])} for "
           f"the 10 minutes (classic form, auto gain), {mib(sys.argv[4])} (new form, `-n`); of the "
           f"10 minutes' classic auto run, at most {mib(sys.argv[5])} private (anonymous) and "
           f"{mib(sys.argv[6])} of files mapped (the source's pages while read, "
           "the libraries; the destination is written, not mapped).")
out.append("\f")
# README.md's one table: what a user picks, back to back and one-off.
out.append("| 10-minute CD-quality file | back to back | × cp | one-off | × cp |")
out.append("|---|---:|---:|---:|---:|")
for k, label in (("cp", "`cp` (the yardstick)"),
                 ("fixed", "`toralune in.wav out.wav` (classic form)"),
                 ("precise-fixed", "`toralune -f in.wav out.wav` (new form: precise filter, dither)"),
                 ("precise-auto", "`toralune -f -n in.wav out.wav` (normalized, two passes)"),
                 ("sox", "`sox in.wav out.wav deemph`")):
    out.append(f"| {label} | {median[k] * 1000:.0f} ms | {median[k] / median['cp']:.2f} "
               f"| {cold[k] * 1000:.0f} ms | {cold[k] / cold['cp']:.2f} |")
print("\n".join(out))
PY
)
printf '%s\n' "${tables%%$'\f'*}" | bench_section "One file: \`bench/run.sh\`"
{
  printf '%s\n' "${tables#*$'\f'}"
  echo
  echo "Medians measured $(date -u +%Y-%m-%d) by \`$bench_command\` on $(bench_machine), a shared host;"
  echo "one-off runs start from cold (see [docs/PERFORMANCE.md](docs/PERFORMANCE.md), with the other workloads)."
} | bench_readme
sed -n '/<!-- bench\/run.sh -->/,/<!-- \/bench\/run.sh -->/p' "$bench_root/docs/PERFORMANCE.md"
