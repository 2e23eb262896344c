#!/usr/bin/env bash
# Set up (scripts/setup.sh), configure and build.
#   scripts/build.sh [-jN] [--target NAME]... [configure arguments...]
# Without --target it builds everything: the program, tests and benchmarks. The build runs
# CMAKE_BUILD_PARALLEL_LEVEL jobs at once when that is set (a -jN given here sets it), else one
# per core.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
targets=()
configure=()
while (($#)); do
  case "$1" in
    -j) export CMAKE_BUILD_PARALLEL_LEVEL="$2"; shift 2 ;;
    -j*) export CMAKE_BUILD_PARALLEL_LEVEL="${1#-j}"; shift ;;
    --target) targets+=(--target "$2"); shift 2 ;;
    *) configure+=("$1"); shift ;;
  esac
done
"$ZV_ROOT/scripts/setup.sh"
# A configured tree configures itself again when a build file changes; a new or changed
# configuration is set here.
if [[ ! -f "$ZV_BUILD/build.ninja" ]] || ((${#configure[@]})); then
  cmake -S "$ZV_ROOT" -B "$ZV_BUILD" -G Ninja -DZV_DEPS_FILE="$ZV_DEPS_FILE" "${configure[@]}" >/dev/null
fi
cmake --build "$ZV_BUILD" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "${targets[@]}"
