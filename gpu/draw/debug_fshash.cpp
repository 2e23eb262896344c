// The fragment identity of a draw: a hash of the start of its fragment code, which logs, skip
// lists and GPU-profile labels name shaders by.
#include <cstring>

#include "plat/log.h"
#include "gpu/draw/debug.h"
#include "gpu/shaders/keys.h"

#define LOG_AREA "[fshash] "

u64 g_cur_fs_hash;

namespace {

constexpr u64 FS_IDENTITY_BASIS = 0x14650fb0739d0383ull;
constexpr u32 FS_IDENTITY_FROM = 48;  // past the program header's first words
constexpr u32 FS_IDENTITY_BYTES = 512;

}  // namespace

u64 fs_identity_hash(const void* fs_stage) {
    if (!fs_stage) return 0;
    StageCode c = shader_stage_code(fs_stage);
    if (!c.code || !c.size) return 0;
    u64 end = (u64)c.size + c.size2;
    u64 h = FS_IDENTITY_BASIS;
    for (u64 i = FS_IDENTITY_FROM; i < FS_IDENTITY_FROM + FS_IDENTITY_BYTES && i < end; i++)
        h = (h ^ c.code[i]) * FNV_PRIME;
    return h;
}

void debug_fshash_note(u64 fs_addr, u64 hash) {
    if (!rt_env_on("YQVUZURA_LOG_FSHASH")) return;
    rt_log(LOG_AREA "fs=%llx hash %016llx\n", (unsigned long long)fs_addr, (unsigned long long)hash);
}
