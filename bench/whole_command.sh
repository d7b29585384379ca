#!/usr/bin/env bash
# The whole `noctiva` command against two peers that only copy the file, in the same run:
# ImageMagick (`convert in out`) and `vips copy in out`, on 24 MP (6000 x 4000) 8-bit RGB files made
# from the sample, PNG -> PNG (default and --compression fast), TIFF (uncompressed) -> TIFF and
# JPEG q92 -> JPEG q92. Median of the runs' wall times and peak resident memory (/usr/bin/time),
# output sizes, and for PNG the size libpng's defaults give for the same pixels. The table replaces
# the block between the markers in bench/README.md.
#   bench/whole_command.sh [BUILD_DIR]     (default build)
#   NOCTIVA_WHOLE_RUNS     runs per command, median taken (default 3)
#   NOCTIVA_WHOLE_SIZE     WIDTHxHEIGHT (default 6000x4000)
#   NOCTIVA_WHOLE_KEEP     a folder to keep the files in (default: a temporary one, removed)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
noctiva=$build/host/noctiva
runs=${NOCTIVA_WHOLE_RUNS:-3}
size=${NOCTIVA_WHOLE_SIZE:-6000x4000}
readme=$root/bench/README.md
[ -x "$noctiva" ] || { echo "no $noctiva: build the target noctiva first" >&2; exit 1; }

# The peers are for this bench only, never dependencies of the product.
peers=(imagemagick libvips-tools time)
missing=()
for p in "${peers[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -n "${NOCTIVA_WHOLE_KEEP:-}" ]; then
  work=$NOCTIVA_WHOLE_KEEP
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

# A photo-like picture: the noisy sample scaled up (smooth at this scale) with a little fixed-seed
# noise, so the files compress as a camera's do. Tiling the sample would repeat each row's bytes
# within deflate's reach and flatter every PNG writer. The PNG input is written at level 1 (its own
# compression does not matter here, only its pixels).
convert "$root/samples/noisy-sample.png" -resize "${size}!" -seed 7 -attenuate 0.3 +noise Gaussian \
  -define png:compression-level=1 "$work/in.png"
convert "$work/in.png" -compress none "$work/in.tif"
# Without the noise: what --auto finds no noise in and so runs specified modes on (bypass).
convert "$root/samples/noisy-sample.png" -resize "${size}!" -define png:compression-level=1 "$work/clean.png"
convert "$work/in.png" -quality 92 "$work/in.jpg"
convert "$work/clean.png" -compress none "$work/clean.tif"
convert "$work/clean.png" -quality 92 "$work/clean.jpg"

# One timed run: prints "wall-seconds kilobytes bytes-of-output cpu-seconds".
timed() {
  local out=$1
  shift
  rm -f "$out"
  /usr/bin/time -f "%e %M %U %S" -o "$work/time" "$@" >/dev/null 2>"$work/stderr" || {
    cat "$work/stderr" >&2
    exit 1
  }
  read -r wall kb user sys <"$work/time"
  echo "$wall $kb $(stat -c %s "$out") $(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')"
}

# name | output | command (the output is the last word)
cases=(
  "png-noctiva|$work/o-n.png|$noctiva -q --preset default $work/in.png -o $work/o-n.png"
  "png-fast-noctiva|$work/o-nf.png|$noctiva -q --preset default --compression fast $work/in.png -o $work/o-nf.png"
  "png-convert|$work/o-c.png|convert $work/in.png $work/o-c.png"
  "png-clean-default|$work/o-cd.png|$noctiva -q --preset default $work/clean.png -o $work/o-cd.png"
  "png-clean-auto|$work/o-ca.png|$noctiva -q $work/clean.png -o $work/o-ca.png"
  "png-fast-clean-default|$work/o-cfd.png|$noctiva -q --preset default --compression fast $work/clean.png -o $work/o-cfd.png"
  "png-fast-clean-auto|$work/o-cfa.png|$noctiva -q --compression fast $work/clean.png -o $work/o-cfa.png"
  "tif-clean-default|$work/o-cd.tif|$noctiva -q --preset default $work/clean.tif -o $work/o-cd.tif"
  "tif-clean-auto|$work/o-ca.tif|$noctiva -q $work/clean.tif -o $work/o-ca.tif"
  "jpg-clean-default|$work/o-cd.jpg|$noctiva -q --preset default --quality 92 $work/clean.jpg -o $work/o-cd.jpg"
  "jpg-clean-auto|$work/o-ca.jpg|$noctiva -q --quality 92 $work/clean.jpg -o $work/o-ca.jpg"
  "png-vips|$work/o-v.png|vips copy $work/in.png $work/o-v.png"
  "tif-noctiva|$work/o-n.tif|$noctiva -q --preset default $work/in.tif -o $work/o-n.tif"
  "tif-convert|$work/o-c.tif|convert $work/in.tif $work/o-c.tif"
  "tif-vips|$work/o-v.tif|vips copy $work/in.tif $work/o-v.tif"
  "jpg-noctiva|$work/o-n.jpg|$noctiva -q --preset default --quality 92 $work/in.jpg -o $work/o-n.jpg"
  "jpg-convert|$work/o-c.jpg|convert $work/in.jpg -quality 92 $work/o-c.jpg"
  "jpg-vips|$work/o-v.jpg|vips copy $work/in.jpg $work/o-v.jpg[Q=92]"
)

load() { cut -d' ' -f1-3 /proc/loadavg; }
loadBefore=$(load)
started=$(date -u '+%Y-%m-%d %H:%M UTC')
declare -A results
# Round the commands run by run, so a slow spell of a shared machine falls on all of them alike.
for ((r = 1; r <= runs; ++r)); do
  for c in "${cases[@]}"; do
    IFS='|' read -r name out command <<<"$c"
    # shellcheck disable=SC2086 # the command is words by design
    results[$name]+="$(timed "$out" $command)"$'\n'
    echo "run $r $name: $(tail -n1 <<<"${results[$name]%$'\n'}")" >&2
  done
done
loadAfter=$(load)

# The size libpng's defaults (level 6, adaptive filters, filtered strategy) give for the pixels
# noctiva wrote.
convert "$work/o-n.png" -define png:compression-level=6 -define png:compression-filter=5 \
  -define png:compression-strategy=1 "$work/o-ref.png"
reference=$(stat -c %s "$work/o-ref.png")

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
field() { awk -v f="$2" 'NF { print $f }' <<<"${results[$1]}" | median; }
cell() { printf "%.2f s (cpu %.2f s), %d MB, %.1f MB" "$(field "$1" 1)" "$(field "$1" 4)" "$(($(field "$1" 2) / 1024))" \
  "$(awk -v b="$(field "$1" 3)" 'BEGIN { print b / 1e6 }')"; }
ratio() { awk -v a="$(field "$1" 1)" -v b="$(field "$2" 1)" 'BEGIN { printf "%.2fx", a / b }'; }

table=$work/table
{
  echo "<!-- whole-command begin: generated by bench/whole_command.sh, do not edit by hand -->"
  echo "$size 8-bit RGB, median of $runs runs (wall time, user + system CPU time, peak resident memory,"
  echo "output size), $started; load average (1, 5, 15 min) $loadBefore before, $loadAfter after;"
  echo "$(nproc) cores. noctiva runs the default filter chain; the peers only copy. The ratios are of wall"
  echo "times: on a machine shared with other work they flatter single-threaded peers, and CPU time is"
  echo "the figure the other tenants do not inflate."
  echo
  echo "| whole command | noctiva | ImageMagick \`convert in out\` | \`vips copy in out\` | noctiva / convert | noctiva / vips |"
  echo "|---|---|---|---|---|---|"
  echo "| PNG -> PNG | $(cell png-noctiva) | $(cell png-convert) | $(cell png-vips) | $(ratio png-noctiva png-convert) | $(ratio png-noctiva png-vips) |"
  echo "| PNG -> PNG, \`--compression fast\` | $(cell png-fast-noctiva) | | | $(ratio png-fast-noctiva png-convert) | $(ratio png-fast-noctiva png-vips) |"
  echo "| TIFF (uncompressed) -> TIFF | $(cell tif-noctiva) | $(cell tif-convert) | $(cell tif-vips) | $(ratio tif-noctiva tif-convert) | $(ratio tif-noctiva tif-vips) |"
  echo "| JPEG q92 -> JPEG q92 | $(cell jpg-noctiva) | $(cell jpg-convert) | $(cell jpg-vips) | $(ratio jpg-noctiva jpg-convert) | $(ratio jpg-noctiva jpg-vips) |"
  echo
  chose=$("$noctiva" "$work/clean.png" -o "$work/o-ca.png" 2>&1 | grep -o 'auto at .*' || true)
  echo "Without settings (\`--auto\`) on the same picture without its added noise ($chose): $(cell png-clean-auto)"
  echo "against $(cell png-clean-default) with \`--preset default\`: $(ratio png-clean-auto png-clean-default) its time;"
  echo "with \`--compression fast\` $(cell png-fast-clean-auto) against $(cell png-fast-clean-default):"
  echo "$(ratio png-fast-clean-auto png-fast-clean-default) (the measurement must read the whole file before the filter starts)."
  echo "The same from uncompressed TIFF: $(cell tif-clean-auto) against $(cell tif-clean-default),"
  echo "$(ratio tif-clean-auto tif-clean-default); from JPEG q92: $(cell jpg-clean-auto) against $(cell jpg-clean-default),"
  echo "$(ratio jpg-clean-auto jpg-clean-default)."
  echo
  awk -v n="$(field png-noctiva 3)" -v f="$(field png-fast-noctiva 3)" -v r="$reference" 'BEGIN {
    printf "libpng defaults on noctiva'"'"'s output pixels: %.1f MB; noctiva default %+.1f%%, fast %+.1f%%.\n",
      r / 1e6, (n / r - 1) * 100, (f / r - 1) * 100 }'
  echo "<!-- whole-command end -->"
} >"$table"
cat "$table"

"$root/bench/replace_block.py" "$readme" "$table" "<!-- whole-command begin" "<!-- whole-command end -->" \
  "The whole command against its peers (\`bench/whole_command.sh\`)"
