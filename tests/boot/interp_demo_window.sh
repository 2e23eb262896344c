#!/usr/bin/env bash
# scripts/interp-demo.sh as shipped runs the game in a window small enough for lavapipe to leave
# room for in-betweens: a stand-in program reports the window size it was given in an
# "[interp] presents" line, which the demo prints.
#   interp_demo_window.sh <source tree>
set -euo pipefail
root="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/zv_demo_window_XXXXXX")"
trap 'rm -rf "$work"' EXIT
cat >"$work/zorvrecomp" <<'STANDIN'
#!/bin/sh
echo "[interp] presents 144.0/s for 144 Hz in a ${YQVUZURA_WINDOW:-1280x720 (default)} window"
STANDIN
chmod +x "$work/zorvrecomp"
out="$(env -u YQVUZURA_WINDOW ZV_BUILD="$work" "$root/scripts/interp-demo.sh" "$work" 2)"
echo "$out"
grep -q "in a 256x144 window" <<<"$out"
