// SEAM: the plastic pieces' draw callback is defined by the Vulkan side (gpu/imgui), on a floor
// above the interface kit. This weak stand-in draws nothing; the Vulkan side's definition replaces
// it at link time wherever that side is linked.
#include "ui/plastic.h"

__attribute__((weak)) void draw_cb(const ImDrawList*, const ImDrawCmd*) {}
