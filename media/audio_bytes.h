// Little-endian field readers for the audio services' guest records (unaligned, bounds-free:
// callers have checked the record fits).
#pragma once
#include <cstring>

#include "plat/types.h"

inline u32 au_u32(const u8* p, u64 off) {
    u32 v;
    memcpy(&v, p + off, 4);
    return v;
}
inline i32 au_i32(const u8* p, u64 off) { return (i32)au_u32(p, off); }
inline u64 au_u64(const u8* p, u64 off) {
    u64 v;
    memcpy(&v, p + off, 8);
    return v;
}
inline u16 au_u16(const u8* p, u64 off) {
    u16 v;
    memcpy(&v, p + off, 2);
    return v;
}
inline i16 au_i16(const u8* p, u64 off) { return (i16)au_u16(p, off); }
inline float au_f32(const u8* p, u64 off) {
    float v;
    memcpy(&v, p + off, 4);
    return v;
}
inline void au_put32(u8* p, u64 off, u32 v) { memcpy(p + off, &v, 4); }
inline void au_put64(u8* p, u64 off, u64 v) { memcpy(p + off, &v, 8); }
