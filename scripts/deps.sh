#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need; skips what is present.
set -euo pipefail
packages=(
  g++ cmake make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev librapidxml-dev libexpat1-dev libwxgtk3.2-dev
  libpng-dev libdeflate-dev zlib1g-dev libtiff-dev libjpeg62-turbo-dev libexiv2-dev liblcms2-dev libcli11-dev
  xvfb xauth xdotool imagemagick binutils
  gimp libgimp2.0-dev libgtk-3-dev
  libgegl-dev gegl   # the GEGL operation noctiva:denoise and its test through the gegl command
  clang-14 libclang-rt-14-dev
  ccache          # scripts/ccache.sh: builds reuse objects across trees and runs
  dpkg-dev file   # the .deb: CPack's dependency lookup runs dpkg-shlibdeps and file
  man-db          # the manual page's test renders it
  time            # bench/stream_memory.sh measures peak memory with /usr/bin/time -v
  python3-dev pybind11-dev python3-numpy python3-dask python3-distributed python3-pytest
  python3-pip python3-setuptools python3-wheel   # pip install . (tests/python/test_pip_install.py)
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
