# Sourced by the other scripts: where things live.
ZV_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ZV_CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/zorv-vuvavu"
ZV_DEPS_FILE="$ZV_CACHE/deps/deps.cmake"
ZV_BUILD="${ZV_BUILD:-$ZV_ROOT/build}"
