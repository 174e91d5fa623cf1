#!/usr/bin/env bash
# Draws docs/response.svg: the filter's magnitude response against the ideal
# analogue 50 us / 15 us de-emphasis curve at 44.1 and 48 kHz, and the
# deviation. Needs gnuplot (Debian package gnuplot-nox).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build >/dev/null
cmake --build build -j --target accuracy >/dev/null
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
./build/accuracy --curve 44100 >"$data/44100.dat"
./build/accuracy --curve 48000 >"$data/48000.dat"
gnuplot <<GP
set terminal svg size 860,640 dynamic font "sans,13" background "white"
set output "docs/response.svg"
set multiplot layout 2,1 title "toralune de-emphasis against the analogue 50 µs / 15 µs network"
set logscale x
set xrange [20:20000]
set grid xtics mxtics ytics
set format x "%g"
set xtics ("20" 20, "50" 50, "100" 100, "200" 200, "500" 500, "1k" 1000, "2k" 2000, "5k" 5000, "10k" 10000, "20k" 20000)
set key bottom left
set ylabel "magnitude (dB)"
set yrange [-11:0.5]
plot "$data/44100.dat" using 1:2 with lines lw 3 lc rgb "#222222" title "analogue (ideal)", \
     "$data/44100.dat" using 1:3 with lines lw 2 lc rgb "#d62728" title "toralune, 44.1 kHz", \
     "$data/48000.dat" using 1:3 with lines lw 2 lc rgb "#1f77b4" title "toralune, 48 kHz"
set xlabel "frequency (Hz)"
set ylabel "deviation (dB)"
set yrange [-1.1:0.1]
set key bottom left
plot "$data/44100.dat" using 1:4 with lines lw 2 lc rgb "#d62728" title "44.1 kHz", \
     "$data/48000.dat" using 1:4 with lines lw 2 lc rgb "#1f77b4" title "48 kHz"
unset multiplot
GP
echo "wrote docs/response.svg"
