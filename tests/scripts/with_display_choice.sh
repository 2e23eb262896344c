#!/usr/bin/env bash
# What scripts/with-display.sh hands the program: on a desktop (a display, a Vulkan loader that
# finds a GPU through a fake driver list) nothing that overrides the user's choice of device,
# layer or audio; the tests' set-up (lavapipe, validation, silent audio) only when asked for.
#   with_display_choice.sh <source dir>
set -u
script="$1/scripts/with-display.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The GPU's driver list as a desktop's loader would find it in the user's data folder.
mkdir -p "$work/data/vulkan/icd.d"
gpu="$work/data/vulkan/icd.d/gpu_icd.x86_64.json"
echo '{"file_format_version": "1.0.0", "ICD": {"library_path": "libvulkan_gpu.so", "api_version": "1.3.0"}}' >"$gpu"

watched=(VK_DRIVER_FILES VK_ICD_FILENAMES YQVUZURA_VK_VALIDATION SDL_AUDIO_DRIVER)
# The watched variables as the command sees them, one "NAME=value" a line ("NAME unset" when unset).
seen() {
  env -i PATH="$PATH" HOME="$work" XDG_DATA_HOME="$work/data" DISPLAY=:77 "$@" \
    bash "$script" bash -c 'for v in '"${watched[*]}"'; do
      if [[ -v $v ]]; then echo "$v=${!v}"; else echo "$v unset"; fi; done'
}
lvp=""
for f in /usr/share/vulkan/icd.d/lvp_icd.x86_64.json /usr/share/vulkan/icd.d/lvp_icd.json; do
  [[ -f "$f" ]] && lvp="$f" && break
done
layer=/usr/share/vulkan/explicit_layer.d/VkLayer_khronos_validation.json

failed=0
ran=0
check() {  # name, expected line, environment for the run...
  local name="$1" want="$2"
  shift 2
  local got
  ran=$((ran + 1))
  got=$(seen "$@")
  if ! grep -qxF -- "$want" <<<"$got"; then
    echo "FAILED: $name: wanted \"$want\", the command saw:"
    sed 's/^/    /' <<<"$got"
    failed=$((failed + 1))
  fi
}
# A player on a desktop: the loader's own choice, no layer, the real audio.
check "desktop driver" "VK_DRIVER_FILES unset"
check "desktop old driver variable" "VK_ICD_FILENAMES unset"
check "desktop validation" "YQVUZURA_VK_VALIDATION unset"
check "desktop audio" "SDL_AUDIO_DRIVER unset"
# A user's own choices pass through untouched.
check "chosen driver" "VK_DRIVER_FILES=$gpu" VK_DRIVER_FILES="$gpu"
check "chosen old driver variable" "VK_ICD_FILENAMES=$gpu" VK_ICD_FILENAMES="$gpu"
check "chosen driver keeps validation off" "YQVUZURA_VK_VALIDATION unset" VK_DRIVER_FILES="$gpu"
check "validation by hand" "YQVUZURA_VK_VALIDATION=1" YQVUZURA_VK_VALIDATION=1
# The tests' set-up, asked for: lavapipe and validation where installed, a chosen driver kept.
if [[ -n "$lvp" ]]; then
  check "test set-up driver" "VK_DRIVER_FILES=$lvp" ZV_TEST_SETUP=1
fi
if [[ -f "$layer" ]]; then
  check "test set-up validation" "YQVUZURA_VK_VALIDATION=1" ZV_TEST_SETUP=1
fi
check "test set-up, validation turned off by hand" "YQVUZURA_VK_VALIDATION=" ZV_TEST_SETUP=1 YQVUZURA_VK_VALIDATION=
check "test set-up keeps a chosen driver" "VK_DRIVER_FILES=$gpu" ZV_TEST_SETUP=1 VK_DRIVER_FILES="$gpu"
check "test set-up audio" "SDL_AUDIO_DRIVER=dummy" ZV_TEST_SETUP=1
check "test set-up off" "SDL_AUDIO_DRIVER unset" ZV_TEST_SETUP=0

echo "$((ran - failed)) passed, $failed failed"
((failed == 0))
