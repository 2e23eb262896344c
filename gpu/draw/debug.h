// What the draw diagnostics share with the executor's other parts beyond the draw path's calls
// (draw_parts.h). Executing thread only.
#pragma once
#include "gpu/draw/parts.h"
#include "gpu/textures/tex.h"

// Saves level 0, layer 0 of a D32_SFLOAT_S8_UINT image's depth as a greyscale PGM stretched from
// its minimum to its maximum depth (waits for the GPU). Other images and unopenable files: nothing.
void debug_save_depth(const TexBackend* image, const char* path);
// The "[fshash]" line of a debug frame, when YQVUZURA_LOG_FSHASH is on.
void debug_fshash_note(u64 fs_addr, u64 hash);
// The texture a 64-bit texture handle names in the bound texture pool, or null.
NvnTexture* draw_handle_texture(u64 handle);
// The snapshot image of a texture, or null when none was taken (tests, dumps).
const TexBackend* feedback_snapshot(const NvnTexture* source);
// The copy-trace lines of clears (each logs only while the copy trace is on): a colour target's,
// the depth-stencil target's, and which aspects a depth-stencil clear overwrites whole.
void ct_clear_color(const NvnTexture* t, u32 mask);
void ct_clear_depth(const NvnTexture* d, bool depth_mask, u32 stencil_mask);
void ct_alias_clear(const NvnTexture* d, u32 full, bool whole, u32 w, u32 h, u32 view_flags);
// The copy-trace line of a copy served by making dst an alias of src.
void ct_alias_made(const NvnTexture* src, const NvnTexture* dst);
