#!/usr/bin/env bash
# Installs, on Debian, whatever of the build's and the tests' packages is
# missing: the compiler, CMake and make (the build program CMake's default
# generator runs; CMake only recommends it), libcue, libFLAC and Nettle (cue sheets,
# FLAC, and the MD5 signature of a FLAC stream encoded on several cores),
# libebur128 (the reference the tests hold the loudness measure to),
# GoogleTest and Google Benchmark, libsndfile (the tests read our output with
# it). With "--ci", also what CI runs beyond the tests: clang and its
# sanitizer and fuzzer runtimes, mandoc, and sox, ffmpeg and flac, whose files
# the tests convert (and whose checks they run) where they are installed.
set -euo pipefail
packages=(cmake make g++ pkg-config libcue-dev libflac-dev nettle-dev libebur128-dev libgtest-dev libbenchmark-dev libsndfile1-dev)
if [ "${1:-}" = "--ci" ]; then
  packages+=(python3 clang libclang-rt-14-dev mandoc sox ffmpeg flac)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
