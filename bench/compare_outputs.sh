#!/usr/bin/env bash
# Runs two builds of toralune over the same table of routes and compares
# their outputs byte for byte: a change that must not move any output byte
# (a kernel reorganised, a path folded) is checked with the commit before it.
#   bench/compare_outputs.sh OLD_BINARY NEW_BINARY [work folder]
# Needs sox. Prints each route that differs; exits 1 if any did.
set -euo pipefail
old=$(realpath "$1") new=$(realpath "$2")
work=${3:-$(mktemp -d)}
here=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$work/in" "$work/old" "$work/new"
cd "$work"

# Noise and tones at each rate and width, a few minutes of it at 44.1 kHz,
# with a stretch of digital silence (the blanking under dither).
make_input() {  # name rate bits seconds
  [ -f "in/$1" ] && return
  sox -n -r "$2" -c 2 -b "$3" "in/a-$1" synth "$4" whitenoise synth "$4" sine mix 440 sine mix 3000 vol 0.4
  sox -n -r "$2" -c 2 -b "$3" "in/z-$1" trim 0 1.5
  sox "in/a-$1" "in/z-$1" "in/a-$1" "in/$1"
  rm "in/a-$1" "in/z-$1"
}
inputs=()
for rate in 44100 48000 96000 192000; do
  for bits in 16 24; do
    make_input "n$rate-$bits.wav" $rate $bits 4
    inputs+=("n$rate-$bits.wav")
  done
done
make_input long.wav 44100 16 180
inputs+=(long.wav)
cp "$here/examples/emphasised.wav" in/example.wav
inputs+=(example.wav)

failed=0
compare() {  # label, then the arguments with IN and OUT for the files
  local label=$1
  shift
  for which in old new; do
    local bin=${!which} args=()
    for a in "$@"; do
      a=${a//IN/$work/in/$src}
      args+=("${a//OUT/$work/$which}")
    done
    rm -f "$which/out"* "$which/stdout"
    touch "$which/stdout"
    if [[ " $* " == *" PIPE "* ]]; then
      local filtered=()
      for a in "${args[@]}"; do [ "$a" != PIPE ] && filtered+=("$a"); done
      "$bin" "${filtered[@]}" - - <"in/$src" >"$which/out.wav" 2>"$which/err" || echo "exit $?" >>"$which/err"
    else
      "$bin" "${args[@]}" >"$which/stdout" 2>"$which/err" || echo "exit $?" >>"$which/err"
    fi
    # Messages name the files: the same names in both.
    sed -i "s|$work/$which|OUT|g" "$which/err" "$which/stdout"
  done
  local same=1 f
  [ "$(ls old)" = "$(ls new)" ] || same=0
  for f in old/*; do
    cmp -s "$f" "new/${f#old/}" || same=0
  done
  # A route both refuse alike (the classic form takes 16 bits only) proves
  # no output the same: counted apart.
  grep -q '^exit' old/err && refused=$((refused + 1))
  if [ $same = 0 ]; then
    echo "DIFFERS: $src: $label"
    failed=1
  fi
  routes=$((routes + 1))
}

routes=0 refused=0
for src in "${inputs[@]}"; do
  compare "classic form" IN OUT/out.wav
  compare "classic form, automatic gain" IN OUT/out.wav A
  compare "classic form, gain 0.9" IN OUT/out.wav 0.9
  for filter in classic precise; do
    for dither in tpdf none truncate; do
      for bits in 16 24; do
        for jobs in 1 8; do
          opts=(--filter=$filter --dither=$dither --bits=$bits -j$jobs)
          compare "${opts[*]}" "${opts[@]}" IN OUT/out.wav
          compare "${opts[*]} -n" "${opts[@]}" -n IN OUT/out.wav
          compare "${opts[*]} -g -3" "${opts[@]}" -g -3 IN OUT/out.wav
        done
        compare "--filter=$filter --dither=$dither --bits=$bits, pipes" --filter=$filter --dither=$dither --bits=$bits PIPE
        compare "--filter=$filter --dither=$dither --bits=$bits -n, pipes" --filter=$filter --dither=$dither --bits=$bits -n PIPE
        compare "--filter=$filter --dither=$dither --bits=$bits, to FLAC" --filter=$filter --dither=$dither --bits=$bits IN OUT/out.flac
      done
    done
  done
done
echo "$routes routes compared, $refused of them refused by both alike"
exit $failed
