#!/usr/bin/env bash
# Source coverage of the tool's code by the fuzz corpus: builds the target
# with clang's coverage instrumentation, runs every corpus file once, and
# prints llvm-cov's report for src/.
#   fuzz/coverage.sh       (after fuzz/run.sh has grown build-fuzz/corpus)
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build-fuzz/coverage
python3 fuzz/make_corpus.py build-fuzz/seeds >/dev/null
clang++ -std=c++20 -O1 -ffp-contract=off -fsanitize=fuzzer -fprofile-instr-generate -fcoverage-mapping -Isrc \
  src/byte_io.cpp src/container.cpp src/tag_names.cpp src/wave_tags.cpp src/filter_design.cpp src/precise_design.cpp src/filter.cpp src/mapped_pages.cpp src/frame_source.cpp \
  src/kernels.cpp src/kernels_sse2.cpp src/kernels_avx.cpp src/kernels_avx2.cpp src/kernels_avx512.cpp \
  src/block_pipeline.cpp src/passes.cpp fuzz/fuzz_toralune.cpp \
  -o build-fuzz/coverage/fuzz_toralune -lpthread
cd build-fuzz/coverage
rm -f default.profraw
mkdir -p corpus
LLVM_PROFILE_FILE=default.profraw ./fuzz_toralune -runs=0 ../corpus ../seeds >/dev/null 2>&1
llvm-profdata merge -sparse default.profraw -o toralune.profdata
llvm-cov report ./fuzz_toralune -instr-profile=toralune.profdata ../../src/*.cpp ../../src/*.h
