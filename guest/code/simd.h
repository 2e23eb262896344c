/* Vector registers of the guest CPU context as lanes: v0..v31 are 16 bytes each in GuestCpu, read
 * and written through memcpy so that no lane access breaks strict aliasing. */
#pragma once
#include <stdint.h>
#include <string.h>

#include "cpu.h"

#define SIMD_LANE_GET(type, cpu, reg, lane)                                  \
    ({                                                                        \
        type simd_v_;                                                         \
        memcpy(&simd_v_, (cpu)->v[reg] + (lane) * sizeof(type), sizeof(type)); \
        simd_v_;                                                              \
    })
#define SIMD_LANE_SET(type, cpu, reg, lane, value)                             \
    do {                                                                       \
        type simd_v_ = (value);                                                \
        memcpy((cpu)->v[reg] + (lane) * sizeof(type), &simd_v_, sizeof(type)); \
    } while (0)

/* A scalar write to a vector register clears the rest of it, as on the console's CPU. */
static inline void simd_clear_upper(GuestCpu* cpu, int reg, int bytes) {
    memset(cpu->v[reg] + bytes, 0, 16 - (size_t)bytes);
}
