#!/usr/bin/env bash
# Peak memory and wall time of whole commands, streamed and on the whole image (NOCTIVA_WHOLE_IMAGE=1),
# measured by /usr/bin/time -v: a generated 6000 x 4000 8-bit PNG and a JPEG made from it, and with
# NOCTIVA_STREAM_BIG=1 also a 20000 x 30000 one (1.6 GB of PNG, a few minutes). Prints a table.
# Usage: bash bench/stream_memory.sh [build-dir]
set -euo pipefail
build=${1:-build}
noctiva=$(realpath "$build/host/noctiva")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A PNG of gradients and noise, written a band of rows at a time (numpy, zlib level 1).
generate() {
  /usr/bin/python3 - "$@" <<'PY'
import sys, zlib, struct, numpy as np
w, h, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
f = open(out, 'wb')
f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0)))
c, rng, x = zlib.compressobj(1), np.random.default_rng(1), np.arange(w)
for y0 in range(0, h, 256):
    n = min(256, h - y0)
    base = ((x[None, :] * 7 + np.arange(y0, y0 + n)[:, None] * 3) % 256).astype(np.int16)
    img = np.stack([base, (base + 80) % 256, 255 - base], axis=2) + rng.integers(-12, 13, size=(n, w, 3))
    rows = np.concatenate([np.zeros((n, 1), np.uint8), np.clip(img, 0, 255).astype(np.uint8).reshape(n, w * 3)], axis=1)
    f.write(chunk(b'IDAT', c.compress(rows.tobytes())))
f.write(chunk(b'IDAT', c.flush()) + chunk(b'IEND', b''))
PY
}

# "| name | path | peak MB | wall s |" for one command.
measure() {
  local name=$1 path=$2; shift 2
  local report
  report=$( { /usr/bin/time -v "$@" -q >/dev/null; } 2>&1 )
  local kb wall
  kb=$(sed -n 's/.*Maximum resident set size (kbytes): //p' <<<"$report")
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' <<<"$report")
  printf '| %s | %s | %d | %s |\n' "$name" "$path" $((kb / 1024)) "$wall"
}

generate 6000 4000 "$work/24.png"
"$noctiva" "$work/24.png" -o "$work/24.jpg" -q --preset default
echo "| run | path | peak RSS (MB) | wall (m:ss) |"
echo "|---|---|---|---|"
for path in streamed whole; do
  env=()
  [[ $path == whole ]] && env=(env NOCTIVA_WHOLE_IMAGE=1)
  measure "24 MP PNG -> PNG" "$path" "${env[@]}" "$noctiva" "$work/24.png" -o "$work/out.png"
  measure "24 MP PNG -> PNG, --compression fast" "$path" "${env[@]}" "$noctiva" "$work/24.png" -o "$work/out.png" --compression fast
  measure "24 MP JPEG -> JPEG" "$path" "${env[@]}" "$noctiva" "$work/24.jpg" -o "$work/out.jpg"
done
if [[ ${NOCTIVA_STREAM_BIG:-0} == 1 ]]; then
  generate 20000 30000 "$work/600.png"
  measure "600 MP PNG -> JPEG" streamed "$noctiva" "$work/600.png" -o "$work/600.jpg"
  measure "600 MP JPEG -> JPEG" streamed "$noctiva" "$work/600.jpg" -o "$work/600b.jpg"
fi
