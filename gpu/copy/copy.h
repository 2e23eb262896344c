// Buffer and texture copies: the geometry of a copy from the NVN format and the copy strides, the
// guest bytes it spans, and the staging of guest rows (3-byte texels widened to 4).
#pragma once
#include "nvn/format_table.h"
#include "plat/types.h"

struct CopyGeometry {
    u32 bytes_per_block, block_width, block_height;
    u32 width, height, depth;   // texels; depth at least 1
    u32 blocks_x, blocks_y;     // per row, rows per slice
    u64 row_pitch, image_pitch; // guest strides
    u32 staged_bytes;           // bytes per block in the staging copy (3-byte texels take 4)
};

// The copy's geometry; row and image strides 0 mean packed. False for a format without a block
// size, a stride too small for its row or slice, or sizes whose product overflows.
bool copy_geometry(const NvnFormatInfo& f, u32 width, u32 height, u32 depth, u64 row_stride, u64 image_stride,
                   CopyGeometry* g);
// Cuts the copy to what the image takes (width and height in texels, depth in slices or layers,
// each at least 1); the guest strides stay those of the whole region.
void copy_cut(CopyGeometry* g, u32 width, u32 height, u32 depth);
// Guest bytes from the copy's address to the end of its last block.
u64 copy_guest_span(const CopyGeometry& g);
// Bytes of the tightly packed staging copy.
u64 copy_staged_size(const CopyGeometry& g);
// [addr, addr + span) lies inside [lo, hi), without wrapping.
bool copy_range_ok(u64 addr, u64 span, u64 lo, u64 hi);
// Packs the copy's rows from guest memory into dst (copy_staged_size bytes), widening 3-byte
// texels to 4 with the fourth byte 0xFF.
void copy_stage_rows(const u8* src, const CopyGeometry& g, u8* dst);
// The reverse for readbacks of packed rows into strided guest memory (no widening: 3-byte formats
// are not read back).
void copy_unstage_rows(const u8* src, const CopyGeometry& g, u8* dst);
// The level and layer a copy's view selects (0 without a view or without the view's flag).
void copy_view_level_layer(const u8* view, bool has_view, u32* level, u32* layer);
// n 3-byte texels to 4 bytes each, the fourth 0xFF.
void copy_widen3(const u8* src, u8* dst, u64 n);

// ---- Texture to texture ---------------------------------------------------------------------------

// One side of a texture-to-texture copy as the plan sees it.
struct CopySide {
    i32 x, y, w, h;          // the record's region; w or h 0: not given
    u32 level, layer;        // from the view
    u32 image_w, image_h;    // the backend image's size
    u32 levels, layers;
    float sx, sy;            // the texture's drawn scale (1 unscaled)
    float fx, fy;            // drawn over allocated scale (1 unscaled)
};
// What one side of a planned copy touches, in image texels.
struct CopyRect {
    u32 level, layer;
    i32 x, y;
    u32 w, h;
};
// Scales both regions to their images, cuts them to their levels and says whether the copy takes
// the whole level on both sides. False when the copy ends (no level or layer, an offset outside
// the level, an empty size).
bool copy_tex_plan(const CopySide& s, const CopySide& d, CopyRect* sr, CopyRect* dr, bool* whole);

// Two sides of one image share texels: same level and layer, intersecting rectangles.
bool copy_rects_overlap(const CopyRect& a, const CopyRect& b);

enum CopyRoute : u8 {
    ROUTE_NONE,
    ROUTE_RESOLVE,
    ROUTE_COPY,
    ROUTE_UPSAMPLE,   // a bilinear depth draw; falls back to the depth blit or colour route
    ROUTE_DEPTH_BLIT,
    ROUTE_VIA_COLOR,
    ROUTE_BLIT
};
struct RouteFacts {
    u32 src_samples, dst_samples;
    bool mirror, same_size, same_format;
    bool src_depth, dst_depth;  // a depth aspect
    bool src_ds, dst_ds;        // a depth or stencil aspect
    bool enlarges;              // the destination rectangle is larger in x or y
    bool scales_differ;         // the two textures are drawn at different scales
    bool whole_reduction;       // the source is a whole multiple of the destination both ways
    bool up_nearest;            // YQVUZURA_DEPTH_UP_NEAREST
    bool via_color;             // YQVUZURA_VK_DEPTH_BLIT_VIA_COLOR
    bool blit_ok;               // both depth formats can be blitted
    bool upsample_failed;       // the draw was tried and refused
};
// The transfer a copy takes.
CopyRoute copy_route(const RouteFacts& f);
