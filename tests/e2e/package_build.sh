# Sourced by the end-to-end tests that install the Debian package: builds it (without its tests)
# from this source tree.
#
#   build_test_package OUT_DIR LOG     leaves the .deb in OUT_DIR, the build's output in LOG
#
# Every package build of the tests uses one stage directory (the callers hold one lock around
# it), so that with ccache a build after the first compiles only what changed.
build_test_package() {
  local out=$1 build_log=$2 src stage
  src=$(cd "$(dirname -- "${BASH_SOURCE[0]}")/../.." && pwd)
  stage=${XDG_CACHE_HOME:-$HOME/.cache}/quay-meter/deb-stage
  local launcher=()
  command -v ccache >/dev/null &&
    launcher=(env CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache)
  "${launcher[@]}" env DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}" \
    DEB_JOBS="${DEB_JOBS:-$(nproc)}" bash "$src/scripts/build-deb" "$stage" "$out" >"$build_log" 2>&1
}
