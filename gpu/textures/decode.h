// CPU decoders for the block-compressed texture formats a device may lack: ASTC (through
// libastcenc) and BC1 to BC7 (our own). Pure functions over caller buffers; nothing here touches
// Vulkan. Damaged blocks never fail a decode: ASTC errors come out opaque magenta, reserved BC6H
// modes opaque black, reserved BC7 modes transparent black, and decoding goes on with the next
// block.
//
// Input: tightly packed blocks, row-major, ceil(width / block width) per row. Output: tightly
// packed texels, width per row, no padding: 4 bytes (R, G, B, A) for every kind but BC6H, whose
// texels are four IEEE half floats.
#pragma once
#include <cstddef>

#include "plat/types.h"

// BC kinds as the texture cache passes them. UNORM and sRGB variants share a kind.
enum : u8 {
    BC_KIND_NONE = 0,
    BC_KIND_BC1_OPAQUE = 1,
    BC_KIND_BC1_ALPHA = 2,
    BC_KIND_BC2 = 3,
    BC_KIND_BC3 = 4,
    BC_KIND_BC4_UNSIGNED = 5,
    BC_KIND_BC4_SIGNED = 6,
    BC_KIND_BC5_UNSIGNED = 7,
    BC_KIND_BC5_SIGNED = 8,
    BC_KIND_BC6H_UNSIGNED = 9,
    BC_KIND_BC6H_SIGNED = 10,
    BC_KIND_BC7 = 11,
};
constexpr u32 BC_BLOCK_DIM = 4;
constexpr u32 ASTC_BLOCK_BYTES = 16;

// Bytes of one compressed block of the kind (8 or 16; 16 for kinds outside 1 to 11).
u32 bc_block_bytes(u8 kind);
// Bytes of one decoded texel of the kind (8 for BC6H, else 4).
u32 bc_texel_bytes(u8 kind);
// Bytes of compressed input a surface of the kind needs.
size_t bc_surface_bytes(u8 kind, u32 width, u32 height);

// Decodes a whole BC surface into dst (width * height * bc_texel_bytes(kind) bytes). A kind
// outside 1 to 11 decodes every texel to zeros.
void bc_decode(u8 kind, const u8* blocks, u32 width, u32 height, u8* dst);
// The BC1 colour part of an 8-byte block into 16 RGBA texels. three_colour allows the
// three-colour mode (colour 0 <= colour 1), whose fourth colour is transparent black.
void colour_block(const u8* block, bool three_colour, u8 out[64]);
// One single-channel block (BC3 alpha, BC4, BC5 channel) into 16 bytes; signed blocks give
// two's complement values from -127 to 127.
void channel_block(const u8* block, bool is_signed, u8 out[16]);
// One BC7 block into 16 RGBA texels.
void bc7_block(const u8* block, u8 out[64]);

// Bytes of compressed input an ASTC surface needs.
size_t astc_surface_bytes(u32 width, u32 height, u32 block_w, u32 block_h);
// Decodes an ASTC surface of 2D blocks into RGBA8 texels, the values as stored (sRGB-encoded for
// sRGB formats). Splits the block rows over `workers` threads (1: the calling thread alone).
// Returns false and leaves dst as it was for a footprint the decoder does not know (the 14
// standard 2D footprints are known) or when the library cannot start.
bool astc_decode(const u8* blocks, u32 width, u32 height, u32 block_w, u32 block_h, bool srgb,
                 u8* dst, u32 workers = 1);
