#!/usr/bin/env bash
# Installs what is missing, builds, and runs the filter over the bundled sample with the module's
# own settings and with --auto: each denoised picture and a before/after comparison of a crop (the
# pictures shown in the README, docs/demo.png and docs/demo-auto.png).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh"
bash "$root/scripts/build.sh" "$root/build" -DNOCTIVA_BUILD_TESTS=OFF -DNOCTIVA_BUILD_BENCH=OFF
mkdir -p "$root/out"
"$root/build/host/noctiva" "$root/samples/noisy-sample.png" -o "$root/out/noisy-sample-denoised.png" --preset default \
  --compare "$root/out/noisy-sample-compare.png" --compare-crop 672,437,256,192
# The settings chosen from the picture's own measured noise, and the same crop.
"$root/build/host/noctiva" "$root/samples/noisy-sample.png" -o "$root/out/noisy-sample-auto.png" --auto \
  --compare "$root/out/noisy-sample-auto-compare.png" --compare-crop 672,437,256,192
echo "wrote $root/out/noisy-sample-denoised.png, $root/out/noisy-sample-auto.png and their -compare.png pictures"
