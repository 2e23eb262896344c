// The switches of texture copies: the copy-alias mode and the copy trace of chosen frames.
#pragma once
#include "plat/types.h"

// YQVUZURA_VK_COPY_OPT, read once: 0 no copy aliases, 1 (unset or empty) aliases, 2 aliases whose
// late copies take every aspect.
int copy_opt();
// The copy-alias mode a switch text asks for (null: unset).
int copy_opt_decide(const char* text);
// Copy tracing is on for the presented frame being drawn (YQVUZURA_COPY_TRACE lists frames).
bool ct_on();
// The frame number appears in a comma-separated list of frame numbers.
bool ct_listed(const char* list, u64 frame);
