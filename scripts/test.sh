#!/usr/bin/env bash
# The whole test suite from a fresh clone: set-up, build, then every test under one Xvfb display,
# with the tests' set-up (lavapipe, validation layer, silent audio; scripts/with-display.sh).
# Compiler warnings stop the main build here (ZV_WERROR). Builds run CMAKE_BUILD_PARALLEL_LEVEL jobs
# at once when that is set, else one per core.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
export ZV_TEST_SETUP=1
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
"$ZV_ROOT/scripts/build.sh" -DZV_WERROR=ON
# The program, the sample games, the audio open/reboot cycles and the NVN reboot leak test again
# with LeakSanitizer, for the tests that check that nothing of the earlier boots is left behind.
cmake -S "$ZV_ROOT" -B "$ZV_BUILD-lsan" -G Ninja -DZV_DEPS_FILE="$ZV_DEPS_FILE" -DZV_SANITIZE=leak >/dev/null
cmake --build "$ZV_BUILD-lsan" -j"$jobs" --target zorvrecomp zv_boot_games test_audio_cycles test_nvn_reboot_leaks
# The kernel stress test, the render queue, the recorder's ring, the audio open/reboot cycles and
# the romfs reads again under ThreadSanitizer (their own sources and tests instrumented), for the
# tests that run them.
cmake -S "$ZV_ROOT" -B "$ZV_BUILD-tsan" -G Ninja -DZV_DEPS_FILE="$ZV_DEPS_FILE" -DZV_KERNEL_TSAN=ON >/dev/null
cmake --build "$ZV_BUILD-tsan" -j"$jobs" --target test_kernel_stress_tsan test_rq_tsan test_audio_cycles_tsan \
  test_fs_romfs_tsan test_record_ring_tsan
cd "$ZV_BUILD"
exec "$ZV_ROOT/scripts/with-display.sh" ctest --output-on-failure -j"$jobs" --timeout 600 "$@"
