#!/usr/bin/env bash
# Set up (scripts/setup.sh), configure and build everything: the program, tests and benchmarks.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
"$ZV_ROOT/scripts/setup.sh"
cmake -S "$ZV_ROOT" -B "$ZV_BUILD" -G Ninja -DZV_DEPS_FILE="$ZV_DEPS_FILE" "$@" >/dev/null
cmake --build "$ZV_BUILD" -j"$(nproc)"
