#!/usr/bin/env bash
# Two scripted reboots of the staying sample game in the leak-checking build of zorvrecomp (made
# by scripts/test.sh next to the main build); the game exits in its third boot, where the leak
# check runs. Exit 77 (skipped) when that build is not there.
set -u
lsan_build="$1"
source_dir="$2"
exe="$lsan_build/zorvrecomp"
game="$lsan_build/tests/boot/sample_game_stay"
if [[ ! -x "$exe" || ! -f "$game/zorvgame.so" ]]; then
  echo "no leak-checking build at $lsan_build (scripts/test.sh makes it)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
YQVUZURA_DATA_ROOT="$work" YQVUZURA_NO_MSGBOX=1 YQVUZURA_REBOOT_AT=20:boot,150:title \
  LSAN_OPTIONS="suppressions=$source_dir/scripts/lsan.supp" \
  timeout 300 "$exe" "$game" --play > out.txt 2>&1
rc=$?
torn=$(grep -c '^\[reboot\] game torn down in ' out.txt)
if [[ $rc -ne 0 || $torn -ne 2 ]] || ! grep -q '^ExitProcess$' out.txt; then
  echo "exit code $rc, $torn teardowns"
  grep -A12 -E 'LeakSanitizer|FATAL' out.txt | head -80
  exit 1
fi
echo "two reboots, exit code 0, no leaks"
