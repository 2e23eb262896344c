#!/usr/bin/env bash
# The whole test suite from a fresh clone: set-up, build, then every test under one Xvfb display.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
"$ZV_ROOT/scripts/build.sh"
cd "$ZV_BUILD"
exec "$ZV_ROOT/scripts/with-display.sh" ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@"
