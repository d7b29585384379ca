#!/usr/bin/env bash
# Builds the dialog's dependencies for the Windows module from Debian's source packages: Expat and a
# static wxMSW 3.2, with mingw-w64, into build-win/deps/prefix. Prints the time of each step.
# The built prefix is kept in a cache folder, NOCTIVA_CACHE (default ~/.cache/noctiva), under a key
# made of the source package versions, the compilers and the build steps, and build-win/deps/prefix
# links to it: another clone or a clean tree on the same machine reuses it, a fresh machine (or any
# change to the key) builds it. NOCTIVA_CACHE= (empty) keeps everything in build-win/deps.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
deps="${NOCTIVA_WIN_BUILD:-$root/build-win}/deps"
jobs="${NOCTIVA_JOBS:-2}"
host=x86_64-w64-mingw32
cache="${NOCTIVA_CACHE-${XDG_CACHE_HOME:-$HOME/.cache}/noctiva}"

step() {
    local name="$1" start=$SECONDS
    shift
    "$@"
    echo "windows-ui-deps: $name took $((SECONDS - start)) s"
}

sourceIndex() {
    local list=/etc/apt/sources.list.d/noctiva-deb-src.sources
    if ! apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -q '^Sources$'; then
        SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
        printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm bookworm-updates' \
            'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' | $SUDO tee "$list" >/dev/null
        $SUDO apt-get update -qq
    fi
}

fetch() {
    mkdir -p "$deps/src"
    cd "$deps/src"
    local package
    for package in expat wxwidgets3.2; do
        ls -d "$package"-*/ >/dev/null 2>&1 && continue
        apt-get source -qq "$package" >"fetch-$package.log" 2>&1 || { tail -20 "fetch-$package.log"; return 1; }
    done
}

build_expat() {
    [ -f "$prefix/lib/libexpat.a" ] && return 0
    cmake -S "$(ls -d "$deps/src"/expat-*/)expat" -B "$deps/build-expat" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DEXPAT_SHARED_LIBS=OFF \
        -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF >/dev/null
    # Debian's security patches test XML_DTD == 1, which the CMake configuration defines empty.
    sed -i 's/^#define XML_DTD$/#define XML_DTD 1/' "$deps/build-expat/expat_config.h"
    cmake --build "$deps/build-expat" -j"$jobs" >/dev/null
    cmake --install "$deps/build-expat" >/dev/null
}

# Only the base and core libraries, and of them only what the dialog (src/ui) uses: every optional
# feature off, then on again the controls, drawing and registry-backed settings it needs, and the
# few that wxMSW cannot be built or linked without (images, menus, text controls, DIBs, OLE and
# what OLE needs).
# Debian's source has no bundled image or compression libraries, and the dialog needs none. Without
# the debug flag a failed check is not a breakpoint. Precompiled headers make it about three times
# faster.
wx_options=(
    --disable-shared --with-msw --disable-debug_flag --disable-all-features --disable-tests --without-subdirs
    --enable-pch --enable-config --enable-regkey --enable-file --enable-ffile --enable-textfile
    --enable-textbuf --enable-streams --enable-dynlib --enable-dynamicloader --enable-image --enable-wxdib
    --enable-ole --enable-variant --enable-dataobj --enable-uxtheme --disable-accessibility
    --enable-button --enable-checkbox --enable-statbmp --enable-stattext --enable-textctrl --enable-menus
    --enable-menubar
)
# -O1: the dialog needs no speed, and the library builds in less time than at wx's default -O2.
wx_flags=(CFLAGS=-O1 CXXFLAGS=-O1)
build_wx() {
    local stamp="$prefix/wx-options.txt" toolchain="$host-msw-unicode-static-3.2"
    if [ -x "$prefix/bin/wx-config" ] && [ "$(cat "$stamp" 2>/dev/null)" = "${wx_options[*]} ${wx_flags[*]}" ]; then
        return 0
    fi
    local source
    source="$(ls -d "$deps/src"/wxwidgets3.2-*/)"
    rm -rf "$deps/build-wx" "$prefix/include/wx-3.2" "$prefix/lib/wx" "$prefix"/lib/libwx_* "$prefix/bin/wx-config"
    mkdir -p "$deps/build-wx"
    cd "$deps/build-wx"
    "$source/configure" --host=$host --build="$(gcc -dumpmachine)" --prefix="$prefix" \
        CC=$host-gcc-posix CXX=$host-g++-posix "${wx_flags[@]}" "${wx_options[@]}" >configure.log 2>&1 ||
        { tail -20 configure.log; return 1; }
    nice -n 10 make -j"$jobs" install_baselib install_corelib install-wxconfig >make.log 2>&1 ||
        { grep -m5 -B2 -A5 'error' make.log || tail -30 make.log; return 1; }
    # The headers, as "make install" would put them (it would also build every other library).
    mkdir -p "$prefix/include/wx-3.2" "$prefix/lib/wx/include/$toolchain/wx"
    cp -r "$source/include/wx" "$prefix/include/wx-3.2/"
    cp -r "lib/wx/include/$toolchain/wx/." "$prefix/lib/wx/include/$toolchain/wx/"
    echo "${wx_options[*]} ${wx_flags[*]}" >"$stamp"
}

build_all() {
    step "source packages" fetch
    step "expat" build_expat
    step "wxWidgets (wxMSW base + core, static)" build_wx
}

mkdir -p "$deps"
if [ -z "$cache" ]; then
    sourceIndex
    prefix="$deps/prefix"
    [ -L "$prefix" ] && rm "$prefix"
    build_all
    exit 0
fi

# The key: what the sources are (every version of them the source index offers, so a new one
# changes the key; apt-cache reads the index in a second, with no download), what compiles them
# (the compilers' versions, the toolchain file) and how (the build functions and their options).
versions() {
    apt-cache showsrc --only-source expat wxwidgets3.2 2>/dev/null | grep -E '^(Package|Version):' | paste - - | sort -u || true
}
sources="$(versions)"
[ -n "$sources" ] || { sourceIndex; sources="$(versions)"; }
key="$({
    echo "$sources"
    $host-gcc-posix --version | head -1
    $host-g++-posix --version | head -1
    cat "$root/cmake/mingw-w64.cmake"
    declare -f fetch build_expat build_wx
    echo "${wx_options[*]} ${wx_flags[*]}"
} | sha256sum | cut -c1-16)"
store="$cache/windows-deps/$key"
prefix="$store/prefix"
mkdir -p "$store"
# One build per key at a time: a second run waits, then finds it done.
exec 9>"$store/lock"
flock 9
if [ "$(cat "$store/complete" 2>/dev/null)" = "$key" ] && [ -x "$prefix/bin/wx-config" ]; then
    echo "windows-ui-deps: Expat and wxMSW from the cache ($store)"
else
    rm -rf "$prefix" "$store/complete"
    # The sources and build folders stay in the build tree, fetched and built afresh for the key;
    # only the installed prefix goes to the cache.
    rm -rf "$deps/src" "$deps/build-expat" "$deps/build-wx"
    build_all
    echo "$key" >"$store/complete"
fi
# An older run's prefix in the tree is a folder of our own; it gives way to the link.
[ -L "$deps/prefix" ] || rm -rf "$deps/prefix"
ln -sfn "$prefix" "$deps/prefix"
