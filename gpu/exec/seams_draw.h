// What the command-list interpreter hands to the draw path (draw.cpp), compute dispatch, texture
// copies and feedback snapshots.
#pragma once
#include "nvn/cmd_format.h"
#include "plat/types.h"

struct NvnProgram;

// A DrawArrays (indexed false) or DrawElements record.
void draw(const u8* record, bool indexed);
// One dispatch of the bound compute program (defined in compute.cpp).
void dispatch_compute(u32 x, u32 y, u32 z);
// Texture to texture; flags bit 0 asks for a filtered copy.
void copy_texture(const NvnCmdTexRef* src, const NvnCmdTexRef* dst, u32 flags);
// Guest memory at src (or into dst) through a staging copy; row and image strides 0: packed
// (defined in copy_image.cpp).
void copy_buffer_to_texture(u64 src, const NvnCmdTexRef* dst, u64 row_stride, u64 image_stride);
void copy_texture_to_buffer(const NvnCmdTexRef* src, u64 dst, u64 row_stride, u64 image_stride);
// Resolves the copy aliases of a texture about to be written; mask: the aspects overwritten whole.
void alias_before_write(NvnTexture* tex, u32 mask, const char* why);
// The copy trace is on for the current presented frame.
bool ct_on();
// The number of the open pass within the debug frame, ~0 when passes are not counted.
u32 debug_pass_no();
// Marks the feedback snapshots of tex (every one when null) stale for the reason given.
void snapshots_invalidate(NvnTexture* tex, const char* reason);
// The presented-frame clock's counter of the current frame.
u64 vk_frame_counter();
// A program's constant data for an NVN stage: its guest address (0 none) and the stage's second
// size (the bytes the program declares after the code).
bool program_stage_constants(const NvnProgram* program, u32 stage, u64* addr, u32* second_size);
// Per draw, set by the draw translation for the stage's scale block: the mirrored-draw width and
// the ambient-occlusion taps.
extern float g_mirror_w, g_ao_taps;
