#!/usr/bin/env bash
# Set up, build and start zorvrecomp; without a display it runs under Xvfb.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
"$ZV_ROOT/scripts/build.sh"
exec "$ZV_ROOT/scripts/with-display.sh" "$ZV_BUILD/zorvrecomp" "$@"
