// What the shader builds tell the slow-frame report (subsystem 5).
//
// SEAM: the slow-frame report is built separately; seams_frame.cpp gives weak stand-ins with these
// signatures, replaced at link time by the report's own definitions.
#pragma once
#include "runtime/types.h"
#include "translator/maxwell.h"

// A program ("modules vs/fs") or pipeline ("pipeline vs/fs", "pipeline cs") build took ns.
void slow_note_build(const char* what, u64 ns);
// A pipeline came from the driver's pipeline cache.
void slow_note_cache_hit();
// maxwell_translate, timed for the report.
XlatResult* slow_translate(const void* code, u32 size, u32 stage, const XlatOptions* opt);
