#!/usr/bin/env bash
# Draws docs/response.svg: both designs' magnitude response, measured through
# the built tool (build/accuracy --curve), against the analogue 50 us / 15 us
# de-emphasis curve at 44.1 and 48 kHz, and each design's deviation.
# Needs gnuplot (Debian package gnuplot-nox).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build >/dev/null
cmake --build build -j --target accuracy toralune >/dev/null
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
./build/accuracy ./build/toralune --curve 44100 >"$data/44100.dat"
./build/accuracy ./build/toralune --curve 48000 >"$data/48000.dat"
gnuplot <<GP
set terminal svg size 860,900 dynamic font "sans,13" background "white"
set output "docs/response.svg"
set multiplot layout 3,1 title "toralune de-emphasis against the analogue 50 µs / 15 µs network (measured through the tool)"
set logscale x
set xrange [20:20000]
set grid xtics mxtics ytics
set format x "%g"
set xtics ("20" 20, "50" 50, "100" 100, "200" 200, "500" 500, "1k" 1000, "2k" 2000, "5k" 5000, "10k" 10000, "20k" 20000)
set key bottom left
set ylabel "magnitude (dB)"
set yrange [-11:0.5]
plot "$data/44100.dat" using 1:2 with lines lw 4 lc rgb "#222222" title "analogue (ideal)", \
     "$data/44100.dat" using 1:3 with lines lw 2 lc rgb "#d62728" title "classic, 44.1 kHz", \
     "$data/48000.dat" using 1:3 with lines lw 2 lc rgb "#1f77b4" title "classic, 48 kHz", \
     "$data/44100.dat" using 1:4 with lines lw 2 dt 2 lc rgb "#2ca02c" title "precise, 44.1 and 48 kHz"
set ylabel "classic deviation (dB)"
set yrange [-1.1:0.1]
plot "$data/44100.dat" using 1:(\$3-\$2) with lines lw 2 lc rgb "#d62728" title "classic, 44.1 kHz", \
     "$data/48000.dat" using 1:(\$3-\$2) with lines lw 2 lc rgb "#1f77b4" title "classic, 48 kHz"
set xlabel "frequency (Hz)"
set ylabel "precise deviation (dB)"
set yrange [-0.001:0.001]
set ytics 0.0005
plot "$data/44100.dat" using 1:(\$4-\$2) with linespoints lw 2 pt 7 ps 0.4 lc rgb "#d62728" title "precise, 44.1 kHz", \
     "$data/48000.dat" using 1:(\$4-\$2) with linespoints lw 2 pt 7 ps 0.4 lc rgb "#1f77b4" title "precise, 48 kHz"
unset multiplot
GP
echo "wrote docs/response.svg"
