# Sourced by the bench scripts: the build they time, the cold start of a
# one-off run, and the writing of their own section of docs/PERFORMANCE.md
# (and of README.md's table), so that no figure is ever typed by hand.
# Each script's section lies between `<!-- bench/NAME.sh -->` and
# `<!-- /bench/NAME.sh -->`; a section not there yet is appended.

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench_command="bash bench/$(basename "$0")${*:+ $*}"

# The Release build the figures are of; -j4, as the machine is shared.
# A 16-bit stereo WAVE file made by sox once: name, rate, then sox's effects.
# Undithered (-D): sox would otherwise dither its 16-bit output, and a file's
# "digital silence" would be a quarter of its samples at +-1.
bench_gen() { [ -f "$1" ] || sox -D -n -r "$2" -c 2 -b 16 "$1" "${@:3}"; }

bench_build() {
  cmake -S "$bench_root" -B "$bench_root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$bench_root/build" -j4 --target toralune >/dev/null
}

# A one-off run, as a user meets it: the files given out of the page cache
# (posix_fadvise DONTNEED through dd's nocache flag, after sync, which evicts
# only those files' clean pages: no root needed, nothing else on the machine
# disturbed), the destinations removed, and a pause of a second, so that the
# last run's writeback and the idle CPUs' wake-up fall on the command timed.
# Use it as hyperfine's --prepare.
bench_cold() {  # files to evict...
  local f prep="rm -rf out out.wav copy.wav sox.wav && mkdir -p out && sync"
  for f in "$@"; do prep+=" && dd if='$f' iflag=nocache count=0 status=none"; done
  printf '%s && sleep 1' "$prep"
}

bench_machine() {
  local cpu
  cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
  printf '%s, %s cores (nproc), Linux %s, %s file system' \
    "${cpu:-unknown CPU}" "$(nproc)" "$(uname -r)" "$(findmnt -no FSTYPE -T "$bench_root" 2>/dev/null || stat -f -c %T "$bench_root")"
}

bench_commit() {
  local c
  c=$(git -C "$bench_root" rev-parse --short HEAD 2>/dev/null || echo unknown)
  git -C "$bench_root" diff --quiet HEAD -- src bench CMakeLists.txt 2>/dev/null || c+=" with uncommitted changes"
  printf '%s' "$c"
}

# Replaces the section between MARK's markers in FILE with standard input,
# appending it when FILE lacks them.
bench_replace() {  # file, mark
  BENCH_BODY=$(cat) python3 - "$1" "$2" <<'PY'
import os, re, sys
path, mark = sys.argv[1], sys.argv[2]
body = os.environ["BENCH_BODY"].rstrip("\n")
begin, end = f"<!-- {mark} -->", f"<!-- /{mark} -->"
text = open(path).read() if os.path.exists(path) else ""
block = f"{begin}\n{body}\n{end}"
pattern = re.compile(re.escape(begin) + ".*?" + re.escape(end), re.S)
if pattern.search(text):
    text = pattern.sub(lambda m: block, text, count=1)
else:
    text = text.rstrip("\n") + ("\n\n" if text else "") + block + "\n"
open(path, "w").write(text)
PY
}

# Writes standard input as this script's section of docs/PERFORMANCE.md,
# under a heading and the record of where, when and how it was measured.
bench_section() {  # heading
  local heading=$1 body
  body=$(cat)
  [ -f "$bench_root/docs/PERFORMANCE.md" ] || cat > "$bench_root/docs/PERFORMANCE.md" <<'EOF'
# Performance

Written by the scripts in `bench/` (`bash bench/all.sh` runs them all); each
writes its own section below, between its marker comments, with the machine,
the date, the commit and the command that produced it. Do not edit the
figures: run the script again. Every command is timed side by side with its
yardstick in the same run, and every figure is a median.

Two kinds of run:

- **back to back**: the command run again and again, its files in the page
  cache, as when a collection is converted or a script loops;
- **one-off**: each run from cold, as a user meets the tool on a file just
  ripped or copied: its source evicted from the page cache first (after
  `sync`, `dd iflag=nocache count=0`, which drops that file's pages only),
  the destination removed, and an idle second before the run (hyperfine
  `--prepare`, one run each time).

Single runs on a shared machine vary, and from one hour to the next they vary
more: compare rows of one table, not figures across tables or sections.
EOF
  {
    echo "## $heading"
    echo
    echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(bench_machine), a host shared with other work;"
    echo "commit $(bench_commit); command: \`$bench_command\`."
    echo
    printf '%s\n' "$body"
  } | bench_replace "$bench_root/docs/PERFORMANCE.md" "bench/$(basename "$0")"
}

# Writes standard input as README.md's performance table, between its
# `<!-- bench/NAME.sh -->` markers; README.md without them is left alone.
bench_readme() {
  local mark="bench/$(basename "$0")"
  if grep -qF "<!-- $mark -->" "$bench_root/README.md"; then
    bench_replace "$bench_root/README.md" "$mark"
  else
    cat >/dev/null
    echo "README.md has no <!-- $mark --> markers: its table not written" >&2
  fi
}
