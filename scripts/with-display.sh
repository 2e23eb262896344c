#!/usr/bin/env bash
# Runs a command with a display: an Xvfb server of its own when DISPLAY is unset.
#   scripts/with-display.sh [--private] command [arguments...]
#
# The tests' set-up is chosen here and nowhere else: Mesa's lavapipe (unless a driver is chosen
# already), the Khronos validation layer when installed (the renderer turns validation errors
# into failures under YQVUZURA_VK_VALIDATION), and silent audio. It applies on the Xvfb this
# script starts (the tests' private displays and machines without a display) and wherever
# ZV_TEST_SETUP=1 asks for it (scripts/test.sh); ZV_TEST_SETUP=0 turns it off. On a desktop a
# player's program gets what the Vulkan loader finds (the GPU) and runs without the layer.
set -euo pipefail
# --private: always start an Xvfb of our own, even when a display exists. Tests that take
# screenshots need it: on a shared server another test's window can lie on top of theirs.
private=0
if [[ "${1:-}" == "--private" ]]; then private=1; shift; fi

test_setup() {
  if [[ -z "${VK_ICD_FILENAMES:-}${VK_DRIVER_FILES:-}" ]]; then
    for f in /usr/share/vulkan/icd.d/lvp_icd.x86_64.json /usr/share/vulkan/icd.d/lvp_icd.json; do
      [[ -f "$f" ]] && export VK_DRIVER_FILES="$f" VK_ICD_FILENAMES="$f" && break
    done
  fi
  if [[ -f /usr/share/vulkan/explicit_layer.d/VkLayer_khronos_validation.json ]]; then
    export YQVUZURA_VK_VALIDATION="${YQVUZURA_VK_VALIDATION-1}"
  fi
  export SDL_AUDIO_DRIVER="${SDL_AUDIO_DRIVER:-dummy}"
}

if [[ -n "${DISPLAY:-}" && $private -eq 0 ]]; then
  [[ "${ZV_TEST_SETUP:-0}" != 0 ]] && test_setup
  exec "$@"
fi
[[ "${ZV_TEST_SETUP:-1}" != 0 ]] && test_setup
# Xvfb picks a free display number itself and writes it to the descriptor we hand it, so that
# several of these started at once never race for the same number.
dfile=$(mktemp)
exec 9>"$dfile"
Xvfb -displayfd 9 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xpid=$!
exec 9>&-
n=""
for _ in $(seq 1 200); do
  # The number is ready once its line is complete.
  if [[ $(wc -l <"$dfile") -ge 1 ]]; then n=$(tr -dc '0-9' <"$dfile"); break; fi
  kill -0 $xpid 2>/dev/null || break
  sleep 0.05
done
rm -f "$dfile"
if [[ -z "$n" ]]; then
  kill $xpid 2>/dev/null || true
  echo "with-display: could not start Xvfb" >&2
  exit 1
fi
trap 'kill $xpid 2>/dev/null || true' EXIT
export DISPLAY=":$n"
# Nobody can see or answer a message box on this private display.
export YQVUZURA_NO_MSGBOX="${YQVUZURA_NO_MSGBOX:-1}"
# Only X11 is here; without a runtime folder, libraries probing for Wayland print a warning into
# the middle of the program's own output.
export SDL_VIDEO_DRIVER=x11
if [[ -z "${XDG_RUNTIME_DIR:-}" || ! -d "${XDG_RUNTIME_DIR}" ]]; then
  XDG_RUNTIME_DIR=$(mktemp -d)
  export XDG_RUNTIME_DIR
  trap 'kill $xpid 2>/dev/null || true; rm -rf "$XDG_RUNTIME_DIR"' EXIT
fi
set +e
"$@"
rc=$?
kill $xpid 2>/dev/null
wait $xpid 2>/dev/null
exit $rc
