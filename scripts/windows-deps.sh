#!/usr/bin/env bash
# Installs the Debian packages the Windows cross build and its Wine tests need; skips what is present.
set -euo pipefail
packages=(
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  wine wine64 icoutils xvfb xauth cmake make
  dpkg-dev        # dpkg-source, which apt-get source needs for the dialog's source packages
  python3 xdotool imagemagick  # test inputs, driving the dialog, its screenshots
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "windows-deps: installing ${missing[*]}"
  SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
