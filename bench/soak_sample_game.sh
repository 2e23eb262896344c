#!/usr/bin/env bash
# Soak: the moving sample game for many presented frames, its resident memory sampled as it goes.
#   bench/soak_sample_game.sh [frames (20000)] [build folder (build)]
# Prints the resident anonymous memory (RssAnon: the heap and the driver's memory, without the
# library pages a loaded machine evicts and reads again) at every 1,000 frames and its growth per
# 1,000 frames after a warm-up of 4,000 frames (the upload ring fills the first MiB of its two
# chunks by then). Goal: flat after the warm-up, under 16 KB per 1,000 frames. Runs through
# scripts/with-display.sh (Xvfb and the tests' set-up without a display; the desktop's own device
# with one), with the validation layer off unless YQVUZURA_VK_VALIDATION is set.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
frames="${1:-20000}"
build="$(cd "${2:-$root/build}" && pwd)"
warmup=4000
work=$(mktemp -d)
trap 'kill "$prog" 2>/dev/null || true; rm -rf "$work"' EXIT
prog=""
export YQVUZURA_VK_VALIDATION="${YQVUZURA_VK_VALIDATION-}"
export YQVUZURA_DATA_ROOT="$work" YQVUZURA_NO_MSGBOX=1 YQVUZURA_FPS_INTERVAL=1
export YQVUZURA_WINDOW_SHOT="$frames" YQVUZURA_EXIT_AFTER_SHOT=1 YQVUZURA_SHOT_PATH="$work/last.png"
"$root/scripts/with-display.sh" "$build/zorvrecomp" "$build/tests/boot/sample_game_moving" --play \
  >"$work/out.txt" 2>&1 &
runner=$!
# The program itself: the newest zorvrecomp below the runner (the display script may sit between).
for _ in $(seq 1 200); do
  prog=$(pgrep -n -f "^$build/zorvrecomp $build/tests/boot/sample_game_moving" || true)
  [[ -n "$prog" ]] && break
  sleep 0.1
done
[[ -n "$prog" ]] || { echo "soak: the program did not start"; cat "$work/out.txt"; exit 1; }
next=1000
declare -a rss_at=()
while kill -0 "$prog" 2>/dev/null; do
  frame=$(grep -oE '^\[vk\] t=[0-9.]+ frame [0-9]+' "$work/out.txt" | tail -1 | awk '{print $4}' || true)
  rss=$(awk '/^RssAnon/ {print $2}' "/proc/$prog/status" 2>/dev/null || true)
  if [[ -n "${frame:-}" && -n "$rss" ]] && ((frame >= next)); then
    rss_at[next / 1000]=$rss
    printf 'frame %6d  resident %8d KB\n' "$frame" "$rss"
    next=$(((frame / 1000 + 1) * 1000))
  fi
  sleep 0.5
done
wait "$runner" || true
last=$(((frames - 1) / 1000))
first=$((warmup / 1000))
if [[ -z "${rss_at[first]:-}" || -z "${rss_at[last]:-}" ]] || ((last <= first)); then
  echo "soak: too few samples (run at least $((warmup + 2000)) frames)"
  exit 1
fi
growth=$(((rss_at[last] - rss_at[first]) / (last - first)))
echo "growth after frame $warmup: $growth KB per 1,000 frames (goal: under 16); resident at frame $warmup: ${rss_at[first]} KB, at frame $((last * 1000)): ${rss_at[last]} KB"
