#!/usr/bin/env bash
# Builds the fuzz targets with clang (fuzz/CMakeLists.txt: every source file
# of src/ but main.cpp) and runs each over its corpus.
#   fuzz/run.sh [seconds] [jobs]
# `seconds` is the whole run's wall time, shared out among the targets: half
# to the new form's (the driver on real files: the most code, the slowest
# inputs), a quarter each to the container's and the cue text's. Each target
# runs `jobs` processes at once (their logs: build-fuzz/<target>-N.log).
# Corpora grow in build-fuzz/<target>/corpus; the inputs of fuzz/regressions/
# <target> (past findings) are run first with the seeds. Findings land in
# build-fuzz/findings and fail the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${2:-1}
root=$PWD
# Each process may grow to 1.5 GB or so (ASan's quarantine, the corpus,
# libcue's leaks): no more of them than the memory holds.
if [ -r /proc/meminfo ]; then
  fits=$(awk '/^MemAvailable:/ { print int($2 / (1536 * 1024)) }' /proc/meminfo)
  if [ -n "$fits" ] && [ "$jobs" -gt "$fits" ]; then
    jobs=$(( fits > 1 ? fits : 1 ))
  fi
fi
mkdir -p build-fuzz/findings
cmake -S fuzz -B build-fuzz/cmake -DCMAKE_CXX_COMPILER="${CLANGXX:-clang++}" -DCMAKE_BUILD_TYPE= >/dev/null
cmake --build build-fuzz/cmake -j"${TORALUNE_BUILD_JOBS:-$(nproc)}"

# Seeds, made afresh each time.
python3 fuzz/make_corpus.py build-fuzz/fuzz_toralune/seeds >/dev/null
mkdir -p build-fuzz/fuzz_cue_text/seeds build-fuzz/fuzz_new_form/seeds
printf 'FILE "a.wav" WAVE\r\n  TRACK 01 AUDIO\r\n    FLAGS DCP PRE\r\n    INDEX 01 00:00:00\r\n  TRACK 02 AUDIO\r\n    FLAGS PRE\r\n    INDEX 01 00:10:00\r\n' \
  > build-fuzz/fuzz_cue_text/seeds/seed.cue
build-fuzz/cmake/make_seeds build-fuzz/fuzz_new_form/seeds >/dev/null
# Sheets as rippers write them: no final newline, lowercase, unquoted values
# behind a byte-order mark, gaps appended across files, a CD-Extra data track,
# UTF-16.
cue_seeds=build-fuzz/fuzz_cue_text/seeds
printf 'FILE "a.wav" WAVE\n  TRACK 01 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:00' > $cue_seeds/no-newline.cue
printf 'file "a.wav" wave\n  track 01 audio\n    flags dcp pre\n    pregap 00:02:00\n    index 01 00:00:00\n' \
  > $cue_seeds/lowercase.cue
printf '\xef\xbb\xbfREM GENRE Heavy Metal\r\nPERFORMER Caf\xe9 del Mar\r\nFILE My Disc.wav WAVE\r\n  TRACK 01 AUDIO\r\n    TITLE Uno Dos\r\n    INDEX 01 00:00:00\r\n' \
  > $cue_seeds/unquoted.cue
printf 'FILE "01.wav" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    FLAGS PRE\n    INDEX 00 03:58:40\nFILE "02.wav" WAVE\n    INDEX 01 00:00:00\n    POSTGAP 00:01:00\n' \
  > $cue_seeds/gaps-appended.cue
printf 'FILE "a.wav" WAVE\n  TRACK 01 AUDIO\n    FLAGS PRE\n    INDEX 00 00:00:00\n    INDEX 01 00:30:00\n  TRACK 02 MODE1/2352\n    INDEX 01 00:40:00\n  TRACK 03 MODE2/2324\n    INDEX 01 01:00:00\n' \
  > $cue_seeds/cd-extra.cue
printf '\xff\xfeF\0I\0L\0E\0 \0"\0a\0.\0w\0a\0v\0"\0 \0W\0A\0V\0E\0\n\0T\0R\0A\0C\0K\0 \x001\0 \0A\0U\0D\0I\0O\0\n\0F\0L\0A\0G\0S\0 \0P\0R\0E\0\n\0I\0N\0D\0E\0X\0 \x001\0 \x000\0:\x000\0:\x000\0\n\0' \
  > $cue_seeds/utf16.cue

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# libcue leaks what it built of some sheets it refuses (its upstream issue
# 78): leaks from inside libcue are let through, all others are findings.
export LSAN_OPTIONS="suppressions=$root/fuzz/lsan.supp:print_suppressions=0"

# fuzz TARGET SECONDS CHUNK MAX_LEN: the target for SECONDS, in runs of at
# most CHUNK seconds, each a fresh process: libcue's leaks pile up in one
# long run (2 GB, the memory limit, after five minutes of cue texts).
fuzz() {
  local target=$1 left=$2 most=$3 max_len=$4
  local extra=()
  if [ "$jobs" -gt 1 ]; then
    extra=(-jobs="$jobs" -workers="$jobs")
  fi
  mkdir -p "build-fuzz/$target/corpus"
  (
    cd build-fuzz
    local status=0
    # Runs of equal length: each new process first reads the whole corpus
    # again (a minute for the new form's), which its time does not count.
    local runs=$(( (left + most - 1) / most ))
    local each=$(( (left + runs - 1) / runs ))
    while [ "$left" -gt 0 ]; do
      local chunk=$(( left < each ? left : each ))
      echo "== $target: ${chunk} s, $jobs job(s)"
      # The tool's own messages (a line per refused input) would fill the
      # logs: standard output and error are closed for the target, while
      # libFuzzer and the sanitizers still report.
      "./cmake/$target" -max_total_time="$chunk" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
        -close_fd_mask=3 -artifact_prefix=findings/ -print_final_stats=1 "${extra[@]}" \
        "$target/corpus" "$target/seeds" $(ls -d "$root/fuzz/regressions/$target" 2>/dev/null) || status=$?
      if [ "$jobs" -gt 1 ]; then
        mkdir -p "logs/$target"
        for log in fuzz-*.log; do
          [ -e "$log" ] || continue
          # A finding's report whole; otherwise what the job did.
          if grep -aq "^==[0-9]*== *ERROR\|^SUMMARY\|^fuzz_new_form:" "$log"; then
            grep -av "^#[0-9]\|^toralune" "$log" | tail -n 80
          else
            grep -a "^Done\|^stat::peak_rss" "$log" || true
          fi
          mv "$log" "logs/$target/$log"
        done
      fi
      left=$(( left - chunk ))
      # A finding ends the target's runs: the next would find it again.
      [ "$status" -eq 0 ] || left=0
    done
    return "$status"
  ) || failed=1
}
failed=0
half=$(( seconds / 2 > 0 ? seconds / 2 : 1 ))
quarter=$(( seconds / 4 > 0 ? seconds / 4 : 1 ))
fuzz fuzz_new_form "$half" 450 20000
fuzz fuzz_toralune "$quarter" 300 16384
fuzz fuzz_cue_text "$quarter" 60 4096

if [ -n "$(ls build-fuzz/findings)" ]; then
  echo "fuzz findings in build-fuzz/findings:" && ls build-fuzz/findings
  exit 1
fi
if [ "$failed" -ne 0 ]; then
  echo "a fuzz target failed without a finding: see its output above"
  exit 1
fi
