#!/usr/bin/env bash
# Installs Noctiva into your own GIMP profile:
#   bash gimp/install.sh [--gimp 2|3] [--build DIR] [--dest DIR] [--no-build]
# --gimp 2 (the default): the GIMP 2.10 plug-in "Noctiva..." (Filters > Noise) with the module and
# its texts, into DIR of --dest (default $GIMP2_DIRECTORY or ~/.config/GIMP/2.10, plus plug-ins/noctiva).
# --gimp 3: the GEGL operation noctiva:denoise, which GIMP 3 lists as Filters > Noise > Noctiva...,
# into DIR of --dest, the GEGL plug-in folder (default ~/.local/share/gegl-0.4/plug-ins, which GEGL
# reads besides its own), and the module and its texts where the operation looks (~/.local/share/noctiva).
# DIR of --build: the build tree (default build/; configured and built here unless --no-build).
# Restart GIMP afterwards.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
dest=
make=1
gimp=2
while (($#)); do
  case $1 in
    --gimp) gimp=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --dest) dest=$2; shift 2 ;;
    --no-build) make=0; shift ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) echo "install.sh: unknown argument $1" >&2; exit 1 ;;
  esac
done
case $gimp in
  2|3) ;;
  *) echo "install.sh: --gimp takes 2 or 3, not $gimp" >&2; exit 1 ;;
esac
if ((make)); then
  [ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" >/dev/null
fi

# The module and its texts into a folder of their own: assembled beside it and swapped in, so GIMP
# never sees a half-copied folder. Extra files (the GIMP 2.10 plug-in) come first.
installModuleFolder() {
  local target=$1 parent staging; shift
  if [ -L "$target" ] || { [ -e "$target" ] && [ ! -d "$target" ]; }; then
    echo "install.sh: $target is not a folder; leaving it alone" >&2; exit 1
  fi
  parent=$(dirname "$target")
  mkdir -p "$parent"
  staging=$(mktemp -d "$parent/.noctiva-install.XXXXXX")
  trap 'rm -rf "$staging"' EXIT
  cp "$@" "$build/host/Noctiva.so" "$staging/"
  cp -r "$build/host/loc" "$staging/loc"
  chmod 755 "$staging"
  chmod 644 "$staging/Noctiva.so"  # only a plug-in itself is executable
  local extra
  for extra in "$@"; do chmod 755 "$staging/${extra##*/}"; done
  rm -rf "$target"
  mv "$staging" "$target"
  trap - EXIT
}

if [ "$gimp" = 3 ]; then
  if ((make)); then cmake --build "$build" --target noctiva_gegl Noctiva -j "$(nproc)" >/dev/null; fi
  for f in "$build/gegl/noctiva-gegl.so" "$build/host/Noctiva.so" "$build/host/loc"; do
    [ -e "$f" ] || { echo "install.sh: $f is missing (is libgegl-dev installed? scripts/deps.sh)" >&2; exit 1; }
  done
  dest=${dest:-${XDG_DATA_HOME:-$HOME/.local/share}/gegl-0.4/plug-ins}
  # The operation looks for lib/noctiva of its prefix as seen from GEGL's plug-in folder there
  # (cmake/Install.cmake); from the user's GEGL folder the same steps lead to ~/.local/share/noctiva.
  prefix=$(pkg-config --variable=prefix gegl-0.4)
  relative=$(realpath -m --relative-to="$(pkg-config --variable=pluginsdir gegl-0.4)" "$prefix/lib/noctiva")
  modules=$(realpath -m "$dest/$relative")
  installModuleFolder "$modules"
  # GEGL opens every file of its folder: only the operation goes there, under a name GEGL skips
  # until it is complete.
  operation=$dest/noctiva-gegl.so
  if [ -L "$operation" ] || { [ -e "$operation" ] && [ ! -f "$operation" ]; }; then
    echo "install.sh: $operation is not a regular file; leaving it alone" >&2; exit 1
  fi
  mkdir -p "$dest"
  part=$(mktemp "$dest/.noctiva-gegl.XXXXXX")
  trap 'rm -f "$part"' EXIT
  cp "$build/gegl/noctiva-gegl.so" "$part"
  chmod 644 "$part"
  mv -f "$part" "$operation"
  trap - EXIT
  echo "installed the GEGL operation noctiva:denoise into $dest (its module: $modules)"
  exit 0
fi

profile=${GIMP2_DIRECTORY:-${XDG_CONFIG_HOME:-$HOME/.config}/GIMP/2.10}
dest=${dest:-$profile/plug-ins/noctiva}
if ((make)); then cmake --build "$build" --target noctiva_gimp Noctiva -j "$(nproc)" >/dev/null; fi
for f in "$build/gimp/noctiva" "$build/host/Noctiva.so" "$build/host/loc"; do
  [ -e "$f" ] || { echo "install.sh: $f is missing (is NOCTIVA_BUILD_GIMP on?)" >&2; exit 1; }
done

installModuleFolder "$dest" "$build/gimp/noctiva"
echo "installed the Noctiva plug-in into $dest"
