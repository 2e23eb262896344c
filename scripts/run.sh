#!/usr/bin/env bash
# Set up, build and start zorvrecomp; under Xvfb when there is no display.
#   scripts/run.sh [arguments for zorvrecomp]
# With no arguments it boots the sample game built in the tree (there are no real game files on a
# fresh machine); give a game folder holding your own "exefs" and "romfs" to run that instead.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
"$ZV_ROOT/scripts/build.sh"
args=("$@")
if ((${#args[@]} == 0)); then
  args=("$ZV_BUILD/tests/boot/sample_game_show" --play)
fi
exec "$ZV_ROOT/scripts/with-display.sh" "$ZV_BUILD/zorvrecomp" "${args[@]}"
