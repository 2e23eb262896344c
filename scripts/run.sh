#!/usr/bin/env bash
# Set up, build and start zorvrecomp; under Xvfb when there is no display.
#   scripts/run.sh [-jN] [arguments for zorvrecomp]
# It builds only what it runs: the program and the sample games. With no arguments it boots the
# sample game built in the tree (there are no real game files on a fresh machine); give a game
# folder holding your own "exefs" and "romfs" to run that instead. The build runs
# CMAKE_BUILD_PARALLEL_LEVEL jobs at once (or the -jN given here), else one per core.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
jobs=()
case "${1:-}" in
  -j) jobs=(-j "$2"); shift 2 ;;
  -j*) jobs=("$1"); shift ;;
esac
"$ZV_ROOT/scripts/build.sh" "${jobs[@]}" --target zorvrecomp --target zv_boot_games
args=("$@")
if ((${#args[@]} == 0)); then
  args=("$ZV_BUILD/tests/boot/sample_game_show" --play)
fi
exec "$ZV_ROOT/scripts/with-display.sh" "$ZV_BUILD/zorvrecomp" "${args[@]}"
