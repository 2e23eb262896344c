#!/usr/bin/env bash
# Placeholder until the source builds land: writes an empty dependency file.
set -euo pipefail
cache="${XDG_CACHE_HOME:-$HOME/.cache}/zorv-vuvavu/deps"
mkdir -p "$cache"
[[ -f "$cache/deps.cmake" ]] || : > "$cache/deps.cmake"
