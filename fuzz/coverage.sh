#!/usr/bin/env bash
# Source coverage of the tool's code by the fuzz corpora: builds the targets
# with clang's coverage instrumentation (fuzz/CMakeLists.txt, every source
# file of src/ but main.cpp), runs each corpus file once, and prints
# llvm-cov's report per source file of src/: for each target, then for all
# of them together.
#   fuzz/coverage.sh       (after fuzz/run.sh has grown build-fuzz/*/corpus)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=build-fuzz/coverage
cmake -S fuzz -B build-fuzz/coverage-cmake -DCMAKE_CXX_COMPILER="${CLANGXX:-clang++}" -DCMAKE_BUILD_TYPE= \
  -DTORALUNE_FUZZ_COVERAGE=ON >/dev/null
cmake --build build-fuzz/coverage-cmake -j"${TORALUNE_BUILD_JOBS:-$(nproc)}" >/dev/null
mkdir -p "$out"
# The seeds, where fuzz/run.sh has not made them yet.
[ -d build-fuzz/fuzz_toralune/seeds ] || python3 fuzz/make_corpus.py build-fuzz/fuzz_toralune/seeds >/dev/null
mkdir -p build-fuzz/fuzz_new_form/seeds build-fuzz/fuzz_cue_text/seeds
build-fuzz/coverage-cmake/make_seeds build-fuzz/fuzz_new_form/seeds >/dev/null

cov=$(command -v llvm-cov || command -v llvm-cov-14)
profdata=$(command -v llvm-profdata || command -v llvm-profdata-14)
sources=("$root"/src/*.h "$root"/src/*/*.cpp "$root"/src/*/*.h)
objects=()
for target in fuzz_new_form fuzz_toralune fuzz_cue_text; do
  bin=build-fuzz/coverage-cmake/$target
  dirs=()
  for d in "build-fuzz/$target/corpus" "build-fuzz/$target/seeds" "fuzz/regressions/$target"; do
    [ -d "$d" ] && dirs+=("$d")
  done
  rm -f "$out/$target".*.profraw
  # Each input once, in the target's own process; a crash in one is the fuzz
  # run's to report, so the rest still count.
  LLVM_PROFILE_FILE="$out/$target.%p.profraw" ASAN_OPTIONS=detect_leaks=0 \
    "$bin" -runs=0 -close_fd_mask=3 "${dirs[@]}" >/dev/null 2>&1 || true
  "$profdata" merge -sparse "$out/$target".*.profraw -o "$out/$target.profdata"
  echo "== $target: ${dirs[*]}"
  "$cov" report "$bin" -instr-profile="$out/$target.profdata" "${sources[@]}"
  objects+=(-object "$bin")
done
"$profdata" merge -sparse "$out"/*.profdata -o "$out/all.profdata"
echo "== all targets"
"$cov" report "${objects[@]:1}" -instr-profile="$out/all.profdata" "${sources[@]}"
