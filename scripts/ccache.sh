# Sourced by the build scripts: the compiler launcher for CMake, in ${ccache[@]}. ccache (scripts/deps.sh
# installs it) lets a fresh clone or a second tree of the same sources reuse what an earlier build
# compiled; its hash covers the compiler, the flags and every header, so a hit is the same object.
# NOCTIVA_CCACHE=0 builds without it.
ccache=()
if [ "${NOCTIVA_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null; then
  ccache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
