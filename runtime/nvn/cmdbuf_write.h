// Small steps shared by the command-buffer record writers.
#pragma once
#include <cstring>

#include "runtime/nvn/cmdbuf.h"

inline void cmd_put64(u8* r, u32 at, u64 v) { memcpy(r + at, &v, 8); }
inline void cmd_put32(u8* r, u32 at, u32 v) { memcpy(r + at, &v, 4); }
inline void cmd_putf(u8* r, u32 at, float v) { memcpy(r + at, &v, 4); }

// A record of the base layout only: the call's (narrowed) arguments in their slots.
u8* cmd_plain(GuestCpu* cpu, const char* call, u32 op, const char* kinds);

// A variable record of `elem`-byte entries: the count in x<count_slot> (a signed one of 0 or less
// carries nothing and is stored as 0), the guest array in x<ptr_slot>. Null when the call was
// dropped.
u8* cmd_array(GuestCpu* cpu, const char* call, u32 op, const char* kinds, u32 count_slot, u32 ptr_slot, u32 elem);

// Fills a texture reference from the guest texture, view and copy-region objects (any may be 0)
// and tells the texture cache when the view reinterprets the texture's format.
void cmd_tex_ref(NvnCmdTexRef* out, u64 texture, u64 view, u64 region, const char* call);
// Tells the texture cache when a view (28 bytes) of an existing texture selects another format.
void nvn_note_view_format(NvnTexture* tex, const u8* view);
