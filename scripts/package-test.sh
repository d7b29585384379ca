#!/usr/bin/env bash
# The installed command, away from the source and build trees: builds the Debian packages from a
# release tree (CPack), unpacks them with dpkg-deb -x into an empty folder and runs the command from
# there on a copy of the sample (it must find its module through its own path, with no --module);
# then the same with `cmake --install` into a prefix. The results must equal the build tree's.
#   scripts/package-test.sh [BUILD_DIR]     (default build/; configured and built here if needed)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" >/dev/null
targets=(noctiva Noctiva)
grep -q '^NOCTIVA_BUILD_GIMP:BOOL=ON' "$build/CMakeCache.txt" && targets+=(noctiva_gimp)
grep -q '^NOCTIVA_BUILD_GEGL:BOOL=ON' "$build/CMakeCache.txt" && targets+=(noctiva_gegl)
cmake --build "$build" --target "${targets[@]}" -j "$(nproc)" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
pass() { echo "PASS $1"; }
fail() { echo "FAIL $1"; failures=$((failures + 1)); }

(cd "$build" && cpack -G DEB -B "$work/packages" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/packages/noctiva_*.deb)
echo "package: $(basename "$deb"), Depends: $(dpkg-deb -f "$deb" Depends)"
dpkg-deb -f "$deb" Depends | grep -q 'libpng16' && dpkg-deb -f "$deb" Depends | grep -q 'libtiff' &&
  pass "the Depends line names libpng and libtiff" || fail "Depends: $(dpkg-deb -f "$deb" Depends)"

# The reference: the build tree's command with its module beside it.
cp "$root/samples/noisy-sample.png" "$work/sample.png"
"$build/host/noctiva" "$work/sample.png" -o "$work/reference.png" --preset chroma-strong --quiet

# Where the system allows a private mount namespace (root), the source and build trees are hidden
# under empty mounts while the installed command runs, so a file read from them would fail the run.
hide=()
if unshare -m --propagation private true 2>/dev/null; then
  printf '%s\n' 'while [ "$1" != -- ]; do mount -t tmpfs noctiva-hidden "$1" || exit 125; shift; done' \
    'shift; exec "$@"' >"$work/hide.sh"
  hide=(unshare -m --propagation private sh "$work/hide.sh" "$root")
  case $build in "$root"/*) ;; *) hide+=("$build") ;; esac
  hide+=(--)
  echo "package-test: the source and build trees are hidden while the installed command runs"
else
  echo "package-test: no private mount namespace here; the trees stay visible (the module path is checked)"
fi
# installed BIN ARGS...: BIN run in the current folder with an environment that names nothing of the trees.
installed() { "${hide[@]}" env -i PATH=/usr/bin:/bin HOME="$PWD" "$@"; }

# runInstalled NAME BIN: runs BIN on the copy of the sample in an empty folder of its own.
runInstalled() {
  local name=$1 bin=$2 run=$work/run-$1
  mkdir "$run"
  cp "$work/sample.png" "$run/"
  if (cd "$run" && installed "$bin" sample.png -o out.png --preset chroma-strong --compare compare.png \
        --set step1.medianRadius1=5 >stdout 2>stderr); then
    pass "$name: the command ran ($(head -1 "$run/stdout"))"
  else
    fail "$name: $(head -3 "$run/stderr")"; return
  fi
  (cd "$run" && installed "$bin" sample.png -o same.png --preset chroma-strong --quiet)
  cmp -s "$run/same.png" "$work/reference.png" && pass "$name: the result equals the build tree's" ||
    fail "$name: the result differs from the build tree's"
  local module
  module=$(cd "$run" && installed "$bin" --version | sed -n 's/^module: //p')
  case $module in
    "$work"/*) pass "$name: the module comes from the unpacked tree ($module)" ;;
    *) fail "$name: the module is $module" ;;
  esac
  if readelf -d "$bin" | grep -E 'RPATH|RUNPATH' | grep -q -e "$root" -e "$build"; then
    fail "$name: the command's run path points into the trees"
  fi
}

mkdir "$work/unpacked"
for package in "$work"/packages/*.deb; do dpkg-deb -x "$package" "$work/unpacked"; done
runInstalled deb "$work/unpacked/usr/bin/noctiva"
for f in usr/share/man/man1/noctiva.1 usr/share/bash-completion/completions/noctiva usr/share/doc/noctiva/README.md \
         usr/lib/noctiva/Noctiva.so; do
  [ -f "$work/unpacked/$f" ] || fail "the package lacks /$f"
done
man -l "$work/unpacked/usr/share/man/man1/noctiva.1" 2>/dev/null | grep -q -- '--compare-layout' &&
  pass "man -l renders the installed page" || fail "man -l cannot render the installed page"
if [ -f "$work/unpacked/usr/lib/gimp/2.0/plug-ins/noctiva/noctiva" ]; then
  # The plug-in finds the module of the noctiva package four folders up.
  [ -f "$work/unpacked/usr/lib/gimp/2.0/plug-ins/noctiva/../../../../noctiva/Noctiva.so" ] &&
    pass "the GIMP plug-in is in GIMP's system plug-in folder, the module where it looks" ||
    fail "the GIMP plug-in cannot reach the module"
fi
gegl_dir=$(ls -d "$work"/unpacked/usr/lib/*/gegl-0.4 2>/dev/null | head -n 1)
if [ -n "$gegl_dir" ] && command -v gegl >/dev/null; then
  # The operation finds the module of the noctiva package from its own folder (no NOCTIVA_MODULE).
  env -u NOCTIVA_MODULE GEGL_PATH="$gegl_dir:$(pkg-config --variable=pluginsdir gegl-0.4)" \
    gegl "$work/sample.png" -o "$work/gegl.png" -- noctiva:denoise preset=chroma-strong >/dev/null 2>&1 || true
  [ "$(compare -metric AE "$work/gegl.png" "$work/reference.png" null: 2>&1)" = 0 ] &&
    pass "the packaged GEGL operation gives the command's pixels" || fail "the packaged GEGL operation differs"
fi

cmake --install "$build" --prefix "$work/prefix" --component noctiva >/dev/null
runInstalled install "$work/prefix/bin/noctiva"

[ "$failures" -eq 0 ] || { echo "package-test: $failures failed"; exit 1; }
echo "package-test: all passed"
