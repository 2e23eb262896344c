#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test ZORV Vuvavu, then builds
# the dependencies that Debian 12 does not package (SDL3, Dear ImGui, VMA) into a cached prefix.
# Idempotent: when everything is in place it only checks and returns.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

die() { echo "setup: $*" >&2; exit 1; }

APT_PACKAGES=(
  build-essential cmake ninja-build ccache clang pkg-config git ca-certificates dpkg-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libvulkan-dev mesa-vulkan-drivers vulkan-validationlayers vulkan-tools spirv-tools
  libshaderc-dev glslang-tools
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libminizip-dev libpng-dev liblz4-dev libssl-dev libastcenc-dev libsquish-dev
  libfreetype-dev fonts-dejavu-core fonts-noto-cjk libclang-rt-14-dev
  xvfb xauth x11-utils imagemagick curl
  # SDL3's build dependencies for its X11, Wayland, ALSA, PulseAudio, PipeWire, udev and HIDAPI back ends
  libx11-dev libxext-dev libxrandr-dev libxcursor-dev libxi-dev libxss-dev libxkbcommon-dev
  libxfixes-dev libxtst-dev libasound2-dev libpulse-dev libpipewire-0.3-dev libudev-dev
  libdbus-1-dev libwayland-dev wayland-protocols libdecor-0-dev libdrm-dev libgbm-dev
)

# One dpkg-query for the whole list: asking package by package costs seconds on every run.
declare -A installed=()
while read -r name status; do
  [[ "$status" == "install ok installed" ]] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${APT_PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${APT_PACKAGES[@]}"; do
  [[ -n "${installed[$p]:-}" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${#missing[@]} Debian packages: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq || die "apt-get update failed"
  if ! $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/tmp/zv-apt.log 2>&1; then
    tail -20 /tmp/zv-apt.log >&2
    die "could not install Debian packages: ${missing[*]} (see /tmp/zv-apt.log)"
  fi
fi

# Dependencies built from Debian's newer source packages.
"$here/deps/build-sources.sh"
