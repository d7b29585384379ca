#!/usr/bin/env bash
# Batch throughput on one core (taskset), and on every core with --jobs 1 and --jobs N: 8 JPEGs of
# 6000 x 4000 made by tiling the sample, default settings, configurations taking turns, median of
# the rounds. A streamed file already overlaps reading, filtering and writing on threads, so
# --jobs 1 uses more than one core: the one-core run is the base the target is stated against.
#   bash bench/batch_jobs.sh [BUILD_DIR] [ROUNDS] [JOBS]
set -euo pipefail
build=${1:-build}
rounds=${2:-3}
jobs=${3:-2}
noctiva="$build/host/noctiva"
here=$(mktemp -d)
trap 'rm -rf "$here"' EXIT

# A one-pixel selection: the command converts, the picture stays the sample's.
"$noctiva" samples/noisy-sample.png -o "$here/sample.pam" --preset default --selection 0,0,1,1 -q
python3 - "$here/sample.pam" "$here/big.pam" <<'EOF'
import sys
data = open(sys.argv[1], 'rb').read()
end = data.index(b'ENDHDR\n') + 7
fields = dict(line.split(b' ', 1) for line in data[:end].split(b'\n')[1:-2])
w, h, d = int(fields[b'WIDTH']), int(fields[b'HEIGHT']), int(fields[b'DEPTH'])
rows = [data[end + y * w * d:end + (y + 1) * w * d] for y in range(h)]
W, H = 6000, 4000
with open(sys.argv[2], 'wb') as out:
    out.write(b'P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n' % (W, H, d))
    for y in range(H):
        # Every other tile mirrored, so the picture has no hard seams.
        row = rows[y % h] if (y // h) % 2 == 0 else rows[h - 1 - y % h]
        out.write((row * (W // w + 1))[:W * d])
EOF
"$noctiva" "$here/big.pam" -o "$here/big.jpg" --preset default --selection 0,0,1,1 -q --quality 92
rm "$here/big.pam" "$here/sample.pam"
mkdir -p "$here/in"
for i in 1 2 3 4 5 6 7 8; do cp "$here/big.jpg" "$here/in/photo$i.jpg"; done

declare -A times
firstCpu=$(python3 -c 'import os; print(min(os.sched_getaffinity(0)))')
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$rounds"); do
    for n in core 1 "$jobs"; do
        rm -rf "$here/out"; mkdir "$here/out"
        pin=(); [ "$n" = core ] && pin=(taskset -c "$firstCpu")
        start=$(date +%s.%N)
        "${pin[@]}" "$noctiva" "$here"/in/*.jpg -o "$here/out/" -q --preset default --jobs "${n/core/1}"
        end=$(date +%s.%N)
        times[$n]+="$(echo "$end - $start" | bc) "
    done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
median() { tr ' ' '\n' | grep . | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
core=$(echo "${times[core]}" | median)
one=$(echo "${times[1]}" | median)
many=$(echo "${times[$jobs]}" | median)
printf '8 files of 6000 x 4000, JPEG q92 -> JPEG, default settings, %s rounds\n' "$rounds"
printf -- 'one core:  %.2f s (%s)\n' "$core" "${times[core]% }"
printf -- '--jobs 1:  %.2f s (%s)\n' "$one" "${times[1]% }"
printf -- '--jobs %s:  %.2f s (%s)\n' "$jobs" "$many" "${times[$jobs]% }"
printf 'throughput --jobs %s / --jobs 1: %.2fx\n' "$jobs" "$(echo "$one / $many" | bc -l)"
printf 'throughput --jobs %s / one core: %.2fx\n' "$jobs" "$(echo "$core / $many" | bc -l)"
