/* Floating-point views of guest bits: generated code keeps registers as integers and moves them
 * into host floating point through these, without aliasing casts. */
#pragma once
#include <stdint.h>
#include <string.h>

static inline float fp_f32(uint32_t bits) {
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}
static inline double fp_f64(uint64_t bits) {
    double d;
    memcpy(&d, &bits, sizeof d);
    return d;
}
static inline uint32_t fp_bits32(float f) {
    uint32_t b;
    memcpy(&b, &f, sizeof b);
    return b;
}
static inline uint64_t fp_bits64(double d) {
    uint64_t b;
    memcpy(&b, &d, sizeof b);
    return b;
}
