#!/usr/bin/env bash
# The configure-time folder check refuses a library building a source of another's folder and a
# library folder inside another's, and accepts one folder per library.
set -euo pipefail
root="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fixture="$root/tests/scripts/folders_check"
configure() {  # case, expected exit status, text the output must hold
  local out status=0
  out="$(cmake -S "$fixture" -B "$work/$1" -DZV_CASE="$1" -DZV_FOLDERS_CMAKE="$root/cmake/folders.cmake" 2>&1)" || status=$?
  # CMake wraps its messages at blanks: compare on one line with single blanks
  if [[ $status -ne $2 ]] || ! tr -s ' \n' '  ' <<<"$out" | grep -q -- "$3"; then
    echo "case $1: exit $status (wanted $2), output lacks \"$3\":"; echo "$out"; exit 1
  fi
}
configure stray 1 "lib_b builds .*folders_check/a/one.c, which lies"
configure nested 1 "lib_inner's folder .*folders_check/a/inner"
configure good 0 "folders check passed"
echo "folder check: 3 cases as expected"
