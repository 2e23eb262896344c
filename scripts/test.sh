#!/usr/bin/env bash
# The whole test suite from a fresh clone: set-up, build, then every test under one Xvfb display.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
"$ZV_ROOT/scripts/build.sh"
# The program and the sample games again with LeakSanitizer, for the test that reboots the game
# and checks that nothing of the earlier boots is left behind.
cmake -S "$ZV_ROOT" -B "$ZV_BUILD-lsan" -G Ninja -DZV_DEPS_FILE="$ZV_DEPS_FILE" -DZV_SANITIZE=leak >/dev/null
cmake --build "$ZV_BUILD-lsan" -j"$(nproc)" --target zorvrecomp zv_boot_games
# The kernel stress test again under ThreadSanitizer (the kernel's sources and the test
# instrumented), for the test that runs it.
cmake -S "$ZV_ROOT" -B "$ZV_BUILD-tsan" -G Ninja -DZV_DEPS_FILE="$ZV_DEPS_FILE" -DZV_KERNEL_TSAN=ON >/dev/null
cmake --build "$ZV_BUILD-tsan" -j"$(nproc)" --target test_kernel_stress_tsan
cd "$ZV_BUILD"
exec "$ZV_ROOT/scripts/with-display.sh" ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@"
