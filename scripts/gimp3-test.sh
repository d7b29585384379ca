#!/usr/bin/env bash
# GIMP 3 end to end: scripts/gimp3-test.sh [--screenshot FILE]
# GIMP 3 is Debian 13's, not this machine's, so it runs in a Debian 13 root made with debootstrap and
# cached in ~/.cache/noctiva/debian13-root (NOCTIVA_CACHE moves the cache), remade when the package
# list below changes. The module, the command and the GEGL operation are built there from this tree
# (mounted read-only; the build folder and ccache stay in the root, so a warm run rebuilds only what
# changed), the operation goes into root's GEGL plug-in folder through gimp/install.sh, and GIMP 3
# headless applies it as a non-destructive filter to the sample at 8 and 16 bits; each export must
# equal the command's output pixel for pixel. The last line says what passed, or what failed.
# --screenshot FILE then shows GIMP 3's dialog for the filter, split preview on, under Xvfb in the
# root and writes the screen to FILE (PNG; docs/gimp3.png).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
screenshot=
case ${1:-} in
  --screenshot)
    screenshot=$(realpath -m "$2")
    if [ -L "$screenshot" ] || { [ -e "$screenshot" ] && [ ! -f "$screenshot" ]; }; then
      echo "gimp3-test: $screenshot is not a regular file; leaving it alone" >&2; exit 2
    fi ;;
  '') ;;
  *) echo "usage: scripts/gimp3-test.sh [--screenshot FILE]" >&2; exit 2 ;;
esac
cache=${NOCTIVA_CACHE:-$HOME/.cache/noctiva}
sysroot=$cache/debian13-root
mirror=http://deb.debian.org/debian
packages=(
  gimp python3-gi gir1.2-gimp-3.0 libgegl-dev
  g++ cmake make pkg-config ccache
  libpng-dev libdeflate-dev zlib1g-dev libtiff-dev libjpeg62-turbo-dev libexiv2-dev liblcms2-dev
  libcli11-dev libexpat1-dev libwxgtk3.2-dev libboost-dev librapidxml-dev
  imagemagick                                   # the pixel comparison
  xvfb xauth xdotool x11-apps fonts-dejavu-core # the dialog's screenshot (docs/gimp3.png)
)
key=$(printf '%s\n' trixie "$mirror" "${packages[@]}" | sha256sum | cut -c1-16)

fail() { echo "gimp3-test: FAILED: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot and mounts)"
mkdir -p "$cache"
exec 9>"$cache/debian13.lock"
flock 9   # one run at a time: the root and its build folder are shared

# Mounts of this run, unmounted in reverse order on any exit; scratch folders likewise removed.
mounts=()
scratch=()
programs=()  # ids of what runs in the background (the screenshot's X server and GIMP)
cleanup() {
  local i
  for i in "${programs[@]}"; do { kill "$i"; wait "$i"; } 2>/dev/null || true; done
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" || true
  done
  for i in "${scratch[@]}"; do
    mountedUnder "$i" || rm -rf --one-file-system "$i"
  done
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mountOn() {  # mountOn TARGET mount-arguments...
  local target=$1; shift
  mount "$@" "$target"
  mounts+=("$target")
  # Private, so nothing mounted below it reaches the machine's own tree where / is shared.
  mount --make-private "$target"
}
mountsUnder() { findmnt -rn -o TARGET | grep -F -- "$1/" | sort -r || true; }
mountedUnder() { [ -n "$(mountsUnder "$1")" ]; }
# What an earlier run killed without its trap left: its mounts under our cache, then its folders.
for stale in "$cache"/.debian13-root.* "$sysroot"; do
  [ -e "$stale" ] || continue
  mountsUnder "$stale" | while read -r m; do umount -l "$m"; done
  [ "$stale" = "$sysroot" ] || rm -rf --one-file-system "$stale"
done

# Mounts what a program in the root needs: /proc, /dev and a private /dev/shm.
systemMounts() {
  mountOn "$1/proc" -t proc proc
  mountOn "$1/dev" --bind /dev
  mountOn "$1/dev/shm" -t tmpfs -o mode=1777,size=512m tmpfs
}
unmountAll() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount "${mounts[i]}"; done
  mounts=()
}

makeRoot() {
  command -v debootstrap >/dev/null || {
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null ||
      { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap; }
  }
  local debs=$cache/debian13-debs tmp
  mkdir -p "$debs/base" "$debs/apt/partial"
  tmp=$(mktemp -d "$cache/.debian13-root.XXXXXX")
  scratch+=("$tmp")
  chmod 755 "$tmp"  # a root's / is everyone's (apt's own user reads its lists there)
  echo "gimp3-test: making the Debian 13 root (downloads are kept in $debs)"
  debootstrap --variant=minbase --cache-dir="$debs/base" trixie "$tmp" "$mirror" >"$tmp.log" 2>&1 ||
    { tail -20 "$tmp.log" >&2; rm -f "$tmp.log"; fail "debootstrap"; }
  rm -f "$tmp.log"
  # No services start inside the root.
  printf '#!/bin/sh\nexit 101\n' >"$tmp/usr/sbin/policy-rc.d"
  chmod 755 "$tmp/usr/sbin/policy-rc.d"
  cp /etc/resolv.conf "$tmp/etc/resolv.conf"
  systemMounts "$tmp"
  mountOn "$tmp/var/cache/apt/archives" --bind "$debs/apt"
  chroot "$tmp" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  chroot "$tmp" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${packages[@]}" >"$cache/debian13-install.log" 2>&1 ||
    { tail -30 "$cache/debian13-install.log" >&2; fail "apt-get install in the root (log: $cache/debian13-install.log)"; }
  rm -f "$cache/debian13-install.log"
  unmountAll
  echo "$key" >"$tmp/.noctiva-key"
  # The swap: the old root (if any) leaves under a scratch name first, so the cached name only ever
  # holds a finished root.
  if [ -e "$sysroot" ]; then
    local old
    old=$(mktemp -d "$cache/.debian13-root.XXXXXX")
    scratch+=("$old")
    mv "$sysroot" "$old/root"
  fi
  mv "$tmp" "$sysroot"
}

t0=$SECONDS
if [ "$(cat "$sysroot/.noctiva-key" 2>/dev/null)" != "$key" ]; then
  makeRoot
  echo "gimp3-test: root made in $((SECONDS - t0)) s"
fi

# A program in the root, with the root's environment only (none of this machine's compiler or
# preload variables).
rootEnv=(env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 CCACHE_DIR=/var/cache/noctiva/ccache)
inRoot() { chroot "$sysroot" "${rootEnv[@]}" "$@"; }
systemMounts "$sysroot"
mkdir -p "$sysroot/src"
mountOn "$sysroot/src" --bind "$src"
mount -o remount,bind,ro "$sysroot/src"

t1=$SECONDS
build=/var/cache/noctiva/build
mkdir -p "$sysroot$build"
# Make goes by time stamps: objects built from another tree (a worktree whose files are older) would
# pass for current and link with headers they were not built from. Another tree starts afresh;
# ccache makes that cheap.
if [ "$(cat "$sysroot$build.source" 2>/dev/null)" != "$src" ]; then
  rm -rf "$sysroot$build"
  mkdir -p "$sysroot$build"
  echo "$src" >"$sysroot$build.source"
fi
inRoot nice cmake -S /src -B "$build" -DNOCTIVA_BUILD_TESTS=OFF -DNOCTIVA_BUILD_BENCH=OFF \
  -DNOCTIVA_PYTHON=OFF -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null ||
  fail "cmake in the root"
# The command here; the operation and the module through gimp/install.sh, into root's own GEGL
# plug-in folder, as a user installs them for GIMP 3.
{ inRoot nice cmake --build "$build" --target noctiva -j 2 &&
  inRoot nice bash /src/gimp/install.sh --gimp 3 --build "$build"; } >"$sysroot$build.log" 2>&1 ||
  { tail -30 "$sysroot$build.log" >&2; fail "the build or the install in the root"; }
echo "gimp3-test: built and installed in $((SECONDS - t1)) s"

# The sample at 8 bits as it is and at 16 bits (each value times 257, no chunk but the pixels').
run=$(mktemp -d "$sysroot/tmp/noctiva-gimp3.XXXXXX")
scratch+=("$run")
chmod 755 "$run"
r=/tmp/${run##*/}  # the same folder, seen from inside the root
cp "$src/samples/noisy-sample.png" "$run/noisy-8.png"
inRoot convert "$r/noisy-8.png" -depth 16 -define png:exclude-chunk=all "PNG48:$r/noisy-16.png"

# Each case: its name, the input's bits, the operation's properties, the command's options for the
# same settings (with none set, both choose from the measured noise).
cases=(
  "defaults-8|8|{\"preset\": \"default\"}|--preset default"
  "defaults-16|16|{\"preset\": \"default\"}|--preset default"
  "preset-and-mode-8|8|{\"preset\": \"chroma-strong\", \"step2-mode\": 102}|--preset chroma-strong --set step2.mode=102"
  "preset-16|16|{\"preset\": \"chroma-strong\"}|--preset chroma-strong"
  "amount-16|16|{\"preset\": \"medium\", \"amount\": 40}|--preset medium --amount 40"
  "auto-8|8|{\"auto\": true}|--auto"
  "nothing-set-16|16|{}|"
)
jobs=
for c in "${cases[@]}"; do
  IFS='|' read -r name bits props options <<<"$c"
  jobs+=$(printf '%s\t%s\t%s' "$r/noisy-$bits.png" "$r/gimp-$name.png" "$props")$'\n'
  # shellcheck disable=SC2086  # the options are words
  inRoot "$build/host/noctiva" "$r/noisy-$bits.png" -o "$r/command-$name.png" --quiet $options ||
    fail "the command on case $name"
done

t2=$SECONDS
# HOME stays in the root: GIMP's first start there builds its caches (minutes), later ones reuse them.
inRoot env NOCTIVA_GIMP3_OP=noctiva:denoise NOCTIVA_GIMP3_JOBS="$jobs" NOCTIVA_GIMP3_DONE="$r/done" \
  timeout 1800 gimp-console-3.0 -i -d -f --batch-interpreter=python-fu-eval \
  -b "exec(open('/src/tests/gimp3/apply_filter.py').read())" --quit >"$run/gimp.log" 2>&1 || true
[ -s "$run/done" ] || { tail -30 "$run/gimp.log" >&2; fail "GIMP 3 did not finish its jobs"; }
sed 's/^/gimp3-test: /' "$run/done"
echo "gimp3-test: GIMP 3 ran in $((SECONDS - t2)) s"

passed=() failed=()
for c in "${cases[@]}"; do
  IFS='|' read -r name bits props options <<<"$c"
  depth=$(inRoot identify -format '%z' "$r/gimp-$name.png")
  # compare prints the count of differing pixels on standard error.
  differ=$(inRoot compare -metric AE "$r/gimp-$name.png" "$r/command-$name.png" null: 2>&1 || true)
  # Equal is worth something only where the filter changed the picture.
  changed=$(inRoot compare -metric AE "$r/noisy-$bits.png" "$r/command-$name.png" null: 2>&1 || true)
  if [ "$depth" = "$bits" ] && [ "$differ" = 0 ] && [ "$changed" != 0 ]; then
    passed+=("$name")
  else
    failed+=("$name ($depth bits, $differ pixels differ from the command's, $changed from the input)")
  fi
done
if ((${#failed[@]})); then
  fail "GIMP 3's noctiva:denoise against the command: ${failed[*]}; passed: ${passed[*]:-none}"
fi
echo "gimp3-test: passed: GIMP 3 applied noctiva:denoise as a layer filter, equal to the command pixel for pixel in ${#passed[@]} cases (${passed[*]}), in $((SECONDS - t0)) s"

[ -n "$screenshot" ] || exit 0
# GIMP's own dialog for the filter, opened from its menu, split view on, over the 8-bit sample.
display=:57
# Started by chroot itself, not through a function, so that $! is the program's own id.
chroot "$sysroot" "${rootEnv[@]}" Xvfb "$display" -screen 0 1440x900x24 -nolisten tcp >"$run/xvfb.log" 2>&1 &
programs+=($!)
x() { inRoot env DISPLAY="$display" "$@"; }
for _ in $(seq 50); do x xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.2; done
chroot "$sysroot" "${rootEnv[@]}" DISPLAY="$display" gimp-3.0 --no-splash "$r/noisy-8.png" >"$run/gimp-ui.log" 2>&1 &
programs=("$!" "${programs[@]}")  # GIMP ends before its display
x timeout 300 xdotool search --sync --onlyvisible --name 'noisy-8' >/dev/null || fail "GIMP 3's window did not show"
sleep 5
x xdotool key Escape  # a first start's welcome dialog, if any
sleep 1
# No window manager: the menus by the pointer, at their place on this screen (Filters > Noise >
# Noctiva...).
x xdotool mousemove 426 11 click 1 sleep 2 mousemove 447 212 sleep 1 mousemove 700 212 sleep 1 \
  mousemove 693 388 click 1
sleep 10
# Its Split view box.
x xdotool mousemove 783 839 click 1 mousemove 1300 880
sleep 20  # the preview of the whole view
x import -window root -crop 1200x900+0+0 +repage "$r/screen.png"
part=$(mktemp "$screenshot.XXXXXX")
scratch+=("$part")
cp "$run/screen.png" "$part" && chmod 644 "$part" && mv "$part" "$screenshot"
echo "gimp3-test: the dialog's screenshot is in $screenshot"
