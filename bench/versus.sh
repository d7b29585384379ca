#!/usr/bin/env bash
# Two builds side by side on every setting of bench/settings.list: noctiva_bench_run of each, one
# after the other per setting (so a busy spell of a shared machine hits both), 8 and 16 bits, one
# and two threads. Prints a Markdown table of milliseconds per image: CPU time for one thread (what
# other tenants do not inflate), wall time for two.
#   bench/versus.sh OLD_BUILD NEW_BUILD
#   NOCTIVA_VERSUS_WIDTH, NOCTIVA_VERSUS_HEIGHT   image size (default 2000 x 1500)
#   NOCTIVA_VERSUS_RUNS                           runs per configuration, median taken (default 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
(($# == 2)) || { sed -n '2,8p' "$0" >&2; exit 2; }
old=$1/bench/noctiva_bench_run new=$2/bench/noctiva_bench_run
for b in "$old" "$new"; do [ -x "$b" ] || { echo "no $b: build the target noctiva_bench_run" >&2; exit 1; }; done
width=${NOCTIVA_VERSUS_WIDTH:-2000} height=${NOCTIVA_VERSUS_HEIGHT:-1500} runs=${NOCTIVA_VERSUS_RUNS:-3}
mapfile -t settings < <(grep -v '^#' "$root/bench/settings.list")

# "8 1 cpu" -> the CPU milliseconds of the 8-bit one-thread row; "16 2 wall" the wall ones.
cell() {
  awk -v d="$1-bit" -v t="$2" -v what="$3" '$1 == d && $2 == "threads" && $3 == t {
    for (i = 1; i <= NF; ++i) { if ($i == "filter") wall = $(i + 1); if ($i == "cpu") cpu = $(i + 1) }
    print what == "cpu" ? cpu : wall }' <<<"$4"
}
echo "ms per ${width} x ${height} image, median of $runs runs, old -> new; $(date -u '+%Y-%m-%d %H:%M UTC'), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| setting | 8-bit 1 thread (cpu) | 16-bit 1 thread (cpu) | 8-bit 2 threads (wall) | 16-bit 2 threads (wall) |"
echo "|---|---|---|---|---|"
for s in "${settings[@]}"; do
  # shellcheck disable=SC2086 # the setting is two words by design
  a=$("$old" --width "$width" --height "$height" --runs "$runs" --depth both --threads 1,2 --no-reference $s)
  # shellcheck disable=SC2086
  b=$("$new" --width "$width" --height "$height" --runs "$runs" --depth both --threads 1,2 --no-reference $s)
  row="| \`${s#--* }\` |"
  for c in "8 1 cpu" "16 1 cpu" "8 2 wall" "16 2 wall"; do
    # shellcheck disable=SC2086
    row+=" $(cell $c "$a") -> $(cell $c "$b") |"
  done
  echo "$row"
done
echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
