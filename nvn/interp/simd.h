// Element loops over uniform data, four floats at a time: they run over every changed element of
// every draw of a frame. Not for other modules.
#pragma once
#include <emmintrin.h>
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "nvn/interp/internal.h"

namespace interp_simd {

inline __m128 abs4(__m128 v) { return _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff))); }

// Lanes holding a valid value: finite, at most 1e6 in magnitude, zero or at least 1e-30.
inline __m128 valid4(__m128 v, __m128 a) {
    __m128 small = _mm_or_ps(_mm_cmpeq_ps(v, _mm_setzero_ps()), _mm_cmpge_ps(a, _mm_set1_ps(1e-30f)));
    return _mm_and_ps(_mm_cmple_ps(a, _mm_set1_ps(1e6f)), small);
}

inline float hmax(__m128 v) {
    alignas(16) float f[4];
    _mm_store_ps(f, v);
    return std::max(std::max(f[0], f[1]), std::max(f[2], f[3]));
}

inline float hsum(__m128 v) {
    alignas(16) float f[4];
    _mm_store_ps(f, v);
    return (f[0] + f[1]) + (f[2] + f[3]);
}

}  // namespace interp_simd

// Four elements of a blend where every changed one takes the plain rule, x0 + (x1 - x0) t, and the
// unchanged ones x1: written to out, true. False (nothing written) when some changed element might
// meet another rule: an invalid value, a change of 0.9 or more (whole numbers, wraps), or with an
// earlier copy a return to it (a toggle) or a change of more than half its magnitude (a jump back).
inline bool interp_plain4(const float* x0, const float* x1, const float* xe, float t, float* out) {
    using namespace interp_simd;
    __m128 a = _mm_loadu_ps(x0), b = _mm_loadu_ps(x1);
    __m128 same = _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_castps_si128(a), _mm_castps_si128(b)));
    __m128 d = _mm_sub_ps(b, a), fa = abs4(a), fb = abs4(b), fd = abs4(d);
    __m128 plain = _mm_and_ps(_mm_and_ps(valid4(a, fa), valid4(b, fb)), _mm_cmplt_ps(fd, _mm_set1_ps(0.9f)));
    if (xe) {
        __m128 e = _mm_loadu_ps(xe);
        __m128 big = _mm_cmpgt_ps(fd, _mm_mul_ps(_mm_set1_ps(0.5f), _mm_max_ps(fa, fb)));
        plain = _mm_andnot_ps(_mm_or_ps(_mm_cmpeq_ps(b, e), big), plain);
    }
    if (_mm_movemask_ps(_mm_or_ps(plain, same)) != 0xf) return false;
    __m128 lerp = _mm_add_ps(a, _mm_mul_ps(d, _mm_set1_ps(t)));
    _mm_storeu_ps(out, _mm_or_ps(_mm_and_ps(same, b), _mm_andnot_ps(same, lerp)));
    return true;
}

// Whether n bytes at a and b are equal: 64 bytes a step and one test per step. Uniform copies are a
// few hundred bytes, where a library compare spends much of its time getting started.
inline bool interp_same_bytes(const u8* a, const u8* b, u32 n) {
    u32 i = 0;
    for (; i + 64 <= n; i += 64) {
        __m128i e0 = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(a + i)), _mm_loadu_si128((const __m128i*)(b + i)));
        __m128i e1 = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(a + i + 16)), _mm_loadu_si128((const __m128i*)(b + i + 16)));
        __m128i e2 = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(a + i + 32)), _mm_loadu_si128((const __m128i*)(b + i + 32)));
        __m128i e3 = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(a + i + 48)), _mm_loadu_si128((const __m128i*)(b + i + 48)));
        if (_mm_movemask_epi8(_mm_and_si128(_mm_and_si128(e0, e1), _mm_and_si128(e2, e3))) != 0xffff) return false;
    }
    for (; i + 16 <= n; i += 16) {
        __m128i e = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(a + i)), _mm_loadu_si128((const __m128i*)(b + i)));
        if (_mm_movemask_epi8(e) != 0xffff) return false;
    }
    return i == n || !memcmp(a + i, b + i, n - i);
}

// interp_scan_change four floats at a time.
inline void interp_scan_change4(const float* x, const float* y, u32 n, float cut, float* largest, bool* far) {
    using namespace interp_simd;
    __m128 big = _mm_setzero_ps(), any = _mm_setzero_ps(), vcut = _mm_set1_ps(cut), k = _mm_set1_ps(0.05f);
    u32 i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128 a = _mm_loadu_ps(x + i), b = _mm_loadu_ps(y + i), fa = abs4(a), fb = abs4(b);
        __m128 ok = _mm_and_ps(valid4(a, fa), valid4(b, fb));
        __m128 d = _mm_and_ps(ok, abs4(_mm_sub_ps(a, b)));
        big = _mm_max_ps(big, d);
        any = _mm_or_ps(any, _mm_cmpgt_ps(d, _mm_add_ps(vcut, _mm_mul_ps(k, _mm_max_ps(fa, fb)))));
    }
    float m = hmax(big);
    bool f = _mm_movemask_ps(any) != 0;
    for (; i < n; i++) {
        float a = x[i], b = y[i], fa = std::fabs(a), fb = std::fabs(b);
        if (!interp_valid(a) || !interp_valid(b)) continue;
        float d = std::fabs(a - b);
        m = std::max(m, d);
        f = f || d > cut + 0.05f * std::max(fa, fb);
    }
    *largest = m;
    *far = f;
}

// interp_scan_change over the first n / 8 * 8 floats, eight at a time; returns how many it took.
// The lanes do what interp_scan_change4's do, and a maximum and an "or" come out the same in any
// order, so the two give the same answers.
__attribute__((target("avx2"))) inline u32 interp_scan_change8(const float* x, const float* y, u32 n, float cut,
                                                                float* largest, bool* far) {
    const __m256 sign = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)), zero = _mm256_setzero_ps();
    const __m256 lim = _mm256_set1_ps(1e6f), tiny = _mm256_set1_ps(1e-30f), vcut = _mm256_set1_ps(cut),
                 k = _mm256_set1_ps(0.05f);
    __m256 big = zero, any = zero;
    u32 i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 a = _mm256_loadu_ps(x + i), b = _mm256_loadu_ps(y + i);
        __m256 fa = _mm256_and_ps(a, sign), fb = _mm256_and_ps(b, sign);
        __m256 va = _mm256_and_ps(_mm256_cmp_ps(fa, lim, _CMP_LE_OQ),
                                  _mm256_or_ps(_mm256_cmp_ps(a, zero, _CMP_EQ_OQ), _mm256_cmp_ps(fa, tiny, _CMP_GE_OQ)));
        __m256 vb = _mm256_and_ps(_mm256_cmp_ps(fb, lim, _CMP_LE_OQ),
                                  _mm256_or_ps(_mm256_cmp_ps(b, zero, _CMP_EQ_OQ), _mm256_cmp_ps(fb, tiny, _CMP_GE_OQ)));
        __m256 ok = _mm256_and_ps(va, vb);
        __m256 d = _mm256_and_ps(ok, _mm256_and_ps(_mm256_sub_ps(a, b), sign));
        big = _mm256_max_ps(big, d);
        __m256 edge = _mm256_add_ps(vcut, _mm256_mul_ps(k, _mm256_max_ps(fa, fb)));
        any = _mm256_or_ps(any, _mm256_cmp_ps(d, edge, _CMP_GT_OQ));
    }
    __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(big), _mm256_extractf128_ps(big, 1));
    *largest = interp_simd::hmax(m4);
    *far = _mm256_movemask_ps(any) != 0;
    return i;
}

// Over the pairs of valid values: the largest change, and whether one moved by more than cut plus
// 5% of its magnitude.
inline void interp_scan_change(const float* x, const float* y, u32 n, float cut, float* largest, bool* far) {
    static const bool k_avx2 = __builtin_cpu_supports("avx2");
    float m = 0, rest = 0;
    bool f = false, rest_far = false;
    u32 done = k_avx2 ? interp_scan_change8(x, y, n, cut, &m, &f) : 0;
    if (done < n) interp_scan_change4(x + done, y + done, n - done, cut, &rest, &rest_far);
    *largest = std::max(m, rest);
    *far = f || rest_far;
}

// The distance of two per-object blocks: |x - y| over pairs of valid values, 1 per differing pair
// with an invalid value.
inline double interp_distance4(const float* x, const float* y, u32 n) {
    using namespace interp_simd;
    __m128 sum = _mm_setzero_ps(), one = _mm_set1_ps(1);
    u32 i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128 a = _mm_loadu_ps(x + i), b = _mm_loadu_ps(y + i);
        __m128 ok = _mm_and_ps(valid4(a, abs4(a)), valid4(b, abs4(b)));
        __m128i differ = _mm_xor_si128(_mm_cmpeq_epi32(_mm_castps_si128(a), _mm_castps_si128(b)), _mm_set1_epi32(-1));
        __m128 bad = _mm_andnot_ps(ok, _mm_and_ps(_mm_castsi128_ps(differ), one));
        sum = _mm_add_ps(sum, _mm_add_ps(_mm_and_ps(ok, abs4(_mm_sub_ps(a, b))), bad));
    }
    double d = hsum(sum);
    for (; i < n; i++) {
        if (interp_valid(x[i]) && interp_valid(y[i])) d += std::fabs(x[i] - y[i]);
        else if (memcmp(&x[i], &y[i], 4)) d += 1;
    }
    return d;
}
