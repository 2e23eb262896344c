// Guest memory and string functions, called directly by the game library in place of the SDK's
// own. Guest addresses are host addresses, so they run on the C library's optimised routines.
// Arguments come in x0..x2, results go to x0 (the guest's calling convention).
#include <cstring>

#include "guest/guest.h"

namespace {
inline void* p(u64 a) { return reinterpret_cast<void*>(a); }
inline const unsigned char* b(u64 a) { return reinterpret_cast<const unsigned char*>(a); }
}  // namespace

// The guest's memcpy is used on overlapping blocks too, so both copy as memmove does.
extern "C" int hle_memcpy(GuestCpu* cpu) {
    if (cpu->x[2]) memmove(p(cpu->x[0]), p(cpu->x[1]), cpu->x[2]);
    return 0;
}

extern "C" int hle_memmove(GuestCpu* cpu) { return hle_memcpy(cpu); }

extern "C" int hle_memset(GuestCpu* cpu) {
    if (cpu->x[2]) memset(p(cpu->x[0]), (int)(cpu->x[1] & 0xff), cpu->x[2]);
    return 0;
}

extern "C" int hle_memcmp(GuestCpu* cpu) {
    const unsigned char* x = b(cpu->x[0]);
    const unsigned char* y = b(cpu->x[1]);
    u64 n = cpu->x[2];
    i64 r = 0;
    if (n && memcmp(x, y, n) != 0) {
        u64 i = 0;
        while (x[i] == y[i]) i++;
        r = (i64)x[i] - (i64)y[i];
    }
    cpu->x[0] = (u64)r;
    return 0;
}

extern "C" int hle_bcmp(GuestCpu* cpu) {
    u64 n = cpu->x[2];
    cpu->x[0] = (n && memcmp(p(cpu->x[0]), p(cpu->x[1]), n) != 0) ? 1 : 0;
    return 0;
}

extern "C" int hle_strlen(GuestCpu* cpu) {
    cpu->x[0] = strlen(reinterpret_cast<const char*>(cpu->x[0]));
    return 0;
}

extern "C" int hle_strcmp(GuestCpu* cpu) {
    const unsigned char* x = b(cpu->x[0]);
    const unsigned char* y = b(cpu->x[1]);
    while (*x && *x == *y) x++, y++;
    cpu->x[0] = (u64)((i64)*x - (i64)*y);
    return 0;
}

extern "C" int hle_strncmp(GuestCpu* cpu) {
    const unsigned char* x = b(cpu->x[0]);
    const unsigned char* y = b(cpu->x[1]);
    u64 n = cpu->x[2];
    i64 r = 0;
    for (u64 i = 0; i < n; i++) {
        if (x[i] != y[i] || !x[i]) {
            r = (i64)x[i] - (i64)y[i];
            break;
        }
    }
    cpu->x[0] = (u64)r;
    return 0;
}

extern "C" int hle_memchr(GuestCpu* cpu) {
    u64 n = cpu->x[2];
    const void* hit = n ? memchr(p(cpu->x[0]), (int)(cpu->x[1] & 0xff), n) : nullptr;
    cpu->x[0] = reinterpret_cast<u64>(hit);
    return 0;
}
