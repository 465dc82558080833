# Sourced by tools/test and tools/fuzz: compiles go through ccache when it is
# installed (tools/deps installs it). Its cache stays between runs on the
# same machine (ccache's own directory, or $CCACHE_DIR). The keys name paths
# relative to the checkout and not the build directory, so every checkout
# of the tree (a CI workspace, a second clone) hits the same entries; the
# version banner's __DATE__ and __TIME__ do not defeat the cache. (An object
# taken from another checkout's compile names that checkout's directory in
# its debug information.)
# Sets CACHE to the CMake option that turns it on, or off where ccache is
# missing (a build directory configured with it earlier keeps working).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-time_macros}"
CACHE="-DCMAKE_CXX_COMPILER_LAUNCHER="
if command -v ccache >/dev/null 2>&1; then
    CACHE="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
fi
