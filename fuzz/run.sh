#!/usr/bin/env bash
# Builds the fuzz target with clang and runs it over the seed corpus.
#   fuzz/run.sh [seconds] [jobs]
# The corpus grows in build-fuzz/corpus; findings land in build-fuzz/findings
# and fail the run. With several jobs their logs are build-fuzz/fuzz-N.log.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${2:-1}
mkdir -p build-fuzz/corpus build-fuzz/findings
python3 fuzz/make_corpus.py build-fuzz/seeds >/dev/null
clang++ -std=c++20 -O1 -g -ffp-contract=off -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=all -Isrc -DTORALUNE_VERSION=\"fuzz\" \
  src/byte_io.cpp src/container.cpp src/tag_names.cpp src/wave_tags.cpp src/filter_design.cpp src/precise_design.cpp src/filter.cpp src/mapped_pages.cpp src/frame_source.cpp src/frame_sink.cpp \
  src/kernels.cpp src/kernels_sse2.cpp src/kernels_avx.cpp src/kernels_avx2.cpp src/kernels_avx512.cpp \
  src/block_pipeline.cpp src/passes.cpp fuzz/fuzz_toralune.cpp \
  -o build-fuzz/fuzz_toralune -lpthread
# The cue sheet's text as it is rewritten (libcue linked, not fuzzed: it is
# the platform's parser).
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -Isrc \
  $(pkg-config --cflags libcue) src/byte_io.cpp src/cue_sheet.cpp fuzz/fuzz_cue_text.cpp \
  -o build-fuzz/fuzz_cue_text $(pkg-config --libs libcue)
mkdir -p build-fuzz/cue-corpus
printf 'FILE "a.wav" WAVE\r\n  TRACK 01 AUDIO\r\n    FLAGS DCP PRE\r\n    INDEX 01 00:00:00\r\n  TRACK 02 AUDIO\r\n    FLAGS PRE\r\n    INDEX 01 00:10:00\r\n' \
  > build-fuzz/cue-corpus/seed.cue
# Sheets as rippers write them: no final newline, lowercase, unquoted values
# behind a byte-order mark, gaps appended across files, a CD-Extra data track,
# UTF-16.
printf 'FILE "a.wav" WAVE\n  TRACK 01 AUDIO\n    FLAGS PRE\n    INDEX 01 00:00:00' > build-fuzz/cue-corpus/no-newline.cue
printf 'file "a.wav" wave\n  track 01 audio\n    flags dcp pre\n    pregap 00:02:00\n    index 01 00:00:00\n' \
  > build-fuzz/cue-corpus/lowercase.cue
printf '\xef\xbb\xbfREM GENRE Heavy Metal\r\nPERFORMER Caf\xe9 del Mar\r\nFILE My Disc.wav WAVE\r\n  TRACK 01 AUDIO\r\n    TITLE Uno Dos\r\n    INDEX 01 00:00:00\r\n' \
  > build-fuzz/cue-corpus/unquoted.cue
printf 'FILE "01.wav" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    FLAGS PRE\n    INDEX 00 03:58:40\nFILE "02.wav" WAVE\n    INDEX 01 00:00:00\n    POSTGAP 00:01:00\n' \
  > build-fuzz/cue-corpus/gaps-appended.cue
printf 'FILE "a.wav" WAVE\n  TRACK 01 AUDIO\n    FLAGS PRE\n    INDEX 00 00:00:00\n    INDEX 01 00:30:00\n  TRACK 02 MODE1/2352\n    INDEX 01 00:40:00\n  TRACK 03 MODE2/2324\n    INDEX 01 01:00:00\n' \
  > build-fuzz/cue-corpus/cd-extra.cue
printf '\xff\xfeF\0I\0L\0E\0 \0"\0a\0.\0w\0a\0v\0"\0 \0W\0A\0V\0E\0\n\0T\0R\0A\0C\0K\0 \x001\0 \0A\0U\0D\0I\0O\0\n\0F\0L\0A\0G\0S\0 \0P\0R\0E\0\n\0I\0N\0D\0E\0X\0 \x001\0 \x000\0:\x000\0:\x000\0\n\0' \
  > build-fuzz/cue-corpus/utf16.cue
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
extra=()
if [ "$jobs" -gt 1 ]; then
  extra=(-jobs="$jobs" -workers="$jobs")
fi
cd build-fuzz
./fuzz_toralune -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix=findings/ -print_final_stats=1 "${extra[@]}" corpus seeds
# libcue leaks what it built of some sheets it refuses (reported upstream
# as its issue 78), so leaks are not looked for here; in one long run they
# piled up to the memory limit (2 GB after five minutes), so the time is
# spent in runs of at most a minute, each a fresh process.
cue_seconds=$(( seconds / 3 + 1 ))
while [ "$cue_seconds" -gt 0 ]; do
  chunk=$(( cue_seconds < 60 ? cue_seconds : 60 ))
  ASAN_OPTIONS=detect_leaks=0 ./fuzz_cue_text -max_total_time="$chunk" -max_len=4096 -timeout=10 -artifact_prefix=findings/ \
    -detect_leaks=0 -print_final_stats=1 cue-corpus
  cue_seconds=$(( cue_seconds - chunk ))
done
if [ -n "$(ls findings)" ]; then
  echo "fuzz findings in build-fuzz/findings:" && ls findings
  exit 1
fi
