// Shader translation timed for the slow-frame report.
#pragma once
#include "translator/maxwell.h"

// maxwell_translate, counted with its elapsed time; the result is returned unchanged.
XlatResult* slow_translate(const void* code, u32 size, u32 stage, const XlatOptions* opt);
