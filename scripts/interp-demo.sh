#!/usr/bin/env bash
# The 144 Hz in-between demo: runs a game folder twice under Xvfb, once with frame interpolation on
# at YQVUZURA_INTERP_HZ=144 and once with it off, and reports the presents per second and the
# frames left without in-betweens from the "[interp] presents" lines, and whether the real frames
# saved at the same frame numbers are bit-identical between the two runs.
#   scripts/interp-demo.sh [game folder] [seconds]
# The game folder defaults to the sample game that keeps running and draws a moving, turning quad
# every 16 ms. In-betweens need a game that draws: a game whose frames record no draws shows
# "no blend" for every frame. On lavapipe the present pass of a 1280x720 window takes about 20 ms,
# so the demo runs in a 256x144 window, which leaves room for in-betweens (YQVUZURA_WINDOW chooses
# another size).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
game="${1:-$ZV_BUILD/tests/boot/sample_game_moving}"
# Each run lasts long enough for the game's start (its shaders are built at first use) and the
# real frames saved at 120-240 on a busy machine.
seconds="${2:-15}"
window="${YQVUZURA_WINDOW:-256x144}"
frames="${ZV_DEMO_FRAMES:-120,180,240}"
work="$(mktemp -d "${TMPDIR:-/tmp}/zv_interp_demo_XXXXXX")"
trap 'rm -rf "$work"' EXIT

run() {  # run <name> <interpolation switch>
  local dir="$work/$1"
  mkdir -p "$dir"
  ln "$ZV_BUILD/zorvrecomp" "$dir/zorvrecomp" 2>/dev/null || cp "$ZV_BUILD/zorvrecomp" "$dir/zorvrecomp"
  cp -r "$ZV_BUILD/gamelib-src" "$dir/" 2>/dev/null || true
  (cd "$dir" && YQVUZURA_INTERP="$2" YQVUZURA_INTERP_HZ=144 YQVUZURA_WINDOW="$window" \
     YQVUZURA_SHOT_AT="$frames" YQVUZURA_NO_MSGBOX=1 \
     "$ZV_ROOT/scripts/with-display.sh" timeout --signal=KILL "$seconds" ./zorvrecomp "$game" >"$dir/out.txt" 2>&1) || true
}

run on 1
run off 0
echo "interpolation on, 144 Hz:"
if grep -h "\[interp\] presents" "$work/on/out.txt"; then :; else
  echo "  no \"[interp] presents\" line: the game presented no frame that could be blended"
  grep -h "^\[interp\]" "$work/on/out.txt" | head -5 || true
fi
same=0 differ=0 missing=0
for n in ${frames//,/ }; do
  f=$(printf "build/frames/frame_%05d.png" "$n")
  if [[ -f "$work/on/$f" && -f "$work/off/$f" ]]; then
    if cmp -s "$work/on/$f" "$work/off/$f"; then same=$((same + 1)); else differ=$((differ + 1)); fi
  else
    missing=$((missing + 1))
  fi
done
echo "real frames saved at $frames: $same identical, $differ different, $missing not saved in both runs"
