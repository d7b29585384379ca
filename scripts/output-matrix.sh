#!/usr/bin/env bash
# Writes the filter's output for every setting of bench/settings.list, on the sample at 8 and 16
# bits, through the command, the Python package (arrays and files) and the GIMP 2.10 plug-in. Two
# folders written by two builds, compared with `diff -r`, show whether a change kept every output
# bit for bit:
#   scripts/output-matrix.sh BUILD_DIR OUT_DIR [--no-gimp] [--no-python]
# The grain modes draw from a generator seeded with the clock, so every run is under a stopped
# clock (faketime); GIMP's own metadata (time stamps, document ids) is taken out of its files.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
(($# >= 2)) || { sed -n '2,7p' "$0" >&2; exit 2; }
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
gimp=1 python=1
for a in "${@:3}"; do
  case $a in
    --no-gimp) gimp=0 ;;
    --no-python) python=0 ;;
    *) echo "output-matrix.sh: unknown argument $a" >&2; exit 2 ;;
  esac
done
noctiva=$build/host/noctiva
[ -x "$noctiva" ] || { echo "no $noctiva" >&2; exit 1; }
if ! command -v faketime >/dev/null; then
  SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends faketime >/dev/null
fi
frozen=(env FAKETIME_DONT_FAKE_MONOTONIC=1 faketime -f '2020-01-01 00:00:00')

mkdir -p "$out"/{in,command,par1,python,gimp}
# The 16-bit input is written here, not by the build under test, and uses the whole range (not
# multiples of 257) so that a narrowing on the way shows.
cp "$root/samples/noisy-sample.png" "$out/in/8.png"
/usr/bin/python3 - "$out/in/8.png" "$out/in/16.png" <<'PY'
import struct, sys, zlib

def chunks(data):
    pos = 8
    while pos < len(data):
        n, = struct.unpack(">I", data[pos:pos + 4])
        yield data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        pos += 12 + n

src = open(sys.argv[1], "rb").read()
ihdr = next(b for t, b in chunks(src) if t == b"IHDR")
w, h, depth, colour = struct.unpack(">IIBB", ihdr[:10])
assert depth == 8 and colour == 2, "the sample is 8-bit RGB"
raw = zlib.decompress(b"".join(b for t, b in chunks(src) if t == b"IDAT"))
stride = 3 * w
rows, prev = [], bytearray(stride)
for y in range(h):
    f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - 3] if i >= 3 else 0
        b = prev[i]
        c = prev[i - 3] if i >= 3 else 0
        if f == 1: line[i] = (line[i] + a) & 255
        elif f == 2: line[i] = (line[i] + b) & 255
        elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    rows.append(line)
    prev = line
out = bytearray()
for y, line in enumerate(rows):
    out.append(0)
    for i, v in enumerate(line):
        out += struct.pack(">H", v * 257 - 128 + (i * 7 + y * 13) % 257 if 0 < v < 255 else v * 257)

def chunk(t, b):
    return struct.pack(">I", len(b)) + t + b + struct.pack(">I", zlib.crc32(t + b))

png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 16, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(bytes(out), 6)) + chunk(b"IEND", b"")
open(sys.argv[2], "wb").write(png)
PY

mapfile -t settings < <(grep -v '^#' "$root/bench/settings.list")
slug() { tr ' =.' '___' <<<"${1#--}"; }

for s in "${settings[@]}"; do
  for d in 8 16; do
    name=$(slug "$s")-$d
    # shellcheck disable=SC2086 # the setting is two words by design
    "${frozen[@]}" "$noctiva" -q "$out/in/$d.png" -o "$out/command/$name.png" $s --save-par1 "$out/par1/$name.txt"
  done
done
echo "command: ${#settings[@]} settings x 2 depths" >&2

if ((python)); then
  PYTHONPATH=$build/python "${frozen[@]}" /usr/bin/python3 - "$out" "${settings[@]}" <<'PY'
import sys
import numpy as np
import noctiva

out, settings = sys.argv[1], sys.argv[2:]
for s in settings:
    option, value = s.split(" ", 1)
    kw = {"preset": value} if option == "--preset" else {"set": dict([(value.split("=")[0], int(value.split("=")[1]))])}
    name = value.replace("=", "_").replace(".", "_")
    name = ("preset_" if option == "--preset" else "set_") + name
    for d in (8, 16):
        image = noctiva.read_image(f"{out}/in/{d}.png")
        np.save(f"{out}/python/{name}-{d}.npy", noctiva.denoise(image, **kw))
        noctiva.denoise_file(f"{out}/in/{d}.png", f"{out}/python/{name}-{d}.png", **kw)
print(f"python: {len(settings)} settings x 2 depths, arrays and files", file=sys.stderr)
PY
fi

if ((gimp)); then
  g=$(command -v gimp-2.10 || command -v gimp) || { echo "no GIMP: run scripts/deps.sh" >&2; exit 1; }
  profile=$(mktemp -d)
  trap 'rm -rf "$profile"' EXIT
  bash "$root/gimp/install.sh" --no-build --build "$build" --dest "$profile/plug-ins/noctiva" >/dev/null
  script=$profile/cases.scm
  {
    echo "(begin"
    for d in 8 16; do
      echo "(define in$d (car (gimp-file-load RUN-NONINTERACTIVE \"$out/in/$d.png\" \"$out/in/$d.png\")))"
    done
    for s in "${settings[@]}"; do
      for d in 8 16; do
        name=$(slug "$s")-$d
        par1=$(sed 's/\\/\\\\/g; s/"/\\"/g' "$out/par1/$name.txt")
        echo "(let* ((image (car (gimp-image-duplicate in$d))) (drawable (car (gimp-image-get-active-drawable image))))"
        echo "  (plug-in-noctiva RUN-NONINTERACTIVE image drawable \"$par1\" \"\" 0)"
        echo "  (file-png-save2 RUN-NONINTERACTIVE image drawable \"$out/gimp/$name.png\" \"$name.png\" 0 9 0 0 0 0 0 0 0)"
        echo "  (gimp-image-delete image))"
      done
    done
    echo ")"
  } >"$script"
  (cd "$profile" && GIMP2_DIRECTORY=$profile "${frozen[@]}" "$g" -i -d -f --batch-interpreter plug-in-script-fu-eval \
    -b "(load \"$script\")" -b "(gimp-quit 0)" >"$profile/gimp.log" 2>&1 </dev/null) ||
    { cat "$profile/gimp.log" >&2; exit 1; }
  /usr/bin/python3 - "$out"/gimp/*.png <<'PY'
import struct, sys

for name in sys.argv[1:]:
    data, pos, kept = open(name, "rb").read(), 8, [b"\x89PNG\r\n\x1a\n"]
    while pos < len(data):
        n, = struct.unpack(">I", data[pos:pos + 4])
        if data[pos + 4:pos + 8] in (b"IHDR", b"PLTE", b"IDAT", b"IEND"):
            kept.append(data[pos:pos + 12 + n])
        pos += 12 + n
    open(name, "wb").write(b"".join(kept))
PY
  n=$(find "$out/gimp" -name '*.png' | wc -l)
  ((n == 2 * ${#settings[@]})) || { cat "$profile/gimp.log" >&2; echo "GIMP wrote $n of $((2 * ${#settings[@]}))" >&2; exit 1; }
  echo "gimp: $n outputs" >&2
fi
