#!/usr/bin/env bash
# How close --auto and each preset bring the bundled sample to its clean original: the PSNR of the noisy
# sample and of each preset's result against samples/clean-sample.png, as the Markdown table in the
# README. Usage: scripts/psnr.sh [NOCTIVA]   (default build/host/noctiva, built first if missing)
# PSNR by ImageMagick's compare over R, G and B; higher is closer. grade-grain adds time-seeded
# grain, so its figure moves a little from run to run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
noctiva=${1:-$root/build/host/noctiva}
if [ ! -x "$noctiva" ]; then
  [ -f "$root/build/CMakeCache.txt" ] || cmake -S "$root" -B "$root/build" >/dev/null
  cmake --build "$root/build" --target noctiva Noctiva -j "$(nproc)" >/dev/null
fi
command -v compare >/dev/null || bash "$root/scripts/deps.sh"
clean=$root/samples/clean-sample.png noisy=$root/samples/noisy-sample.png
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# compare prints the figure on standard error and exits 1 when the pictures differ.
psnr() { printf '%.2f' "$(compare -metric PSNR "$1" "$clean" null: 2>&1 || true)"; }

echo "| settings | PSNR against the clean original (dB) |"
echo "|---|---|"
echo "| the noisy sample, unfiltered | $(psnr "$noisy") |"
"$noctiva" "$noisy" -o "$work/auto.png" --auto --quiet
echo "| \`--auto\` | $(psnr "$work/auto.png") |"
for preset in $("$noctiva" --list-presets | awk '/^[^ ]/ {print $1}'); do
  "$noctiva" "$noisy" -o "$work/$preset.png" --preset "$preset" --quiet
  echo "| \`--preset $preset\` | $(psnr "$work/$preset.png") |"
done
