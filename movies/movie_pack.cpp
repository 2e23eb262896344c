// The decoder's pure conversions: planar 4:2:0 pictures into NV12, planar float sound into
// interleaved 16-bit samples.
#include <cstring>

#include "movies/movie_internal.h"

// Converts decoded pictures and sound without keeping any state. Pictures are copied row by row,
// dropping the source's line padding, with U and V interleaved after the padded luma plane; sound
// is clamped, scaled and interleaved, up to the room in the output.
void dec_pack_nv12(u8* out, int width, int height, int stride, const u8* const planes[3], const int lines[3]) {
    for (int y = 0; y < height; y++) memcpy(out + (u64)y * stride, planes[0] + (i64)y * lines[0], (size_t)width);
    u8* uv = out + dec_chroma_offset(height, stride);
    int cw = (width + 1) / 2, ch = (height + 1) / 2;
    for (int y = 0; y < ch; y++) {
        const u8* u = planes[1] + (i64)y * lines[1];
        const u8* v = planes[2] + (i64)y * lines[2];
        u8* row = uv + (u64)y * stride;
        for (int x = 0; x < cw; x++) {
            row[2 * x] = u[x];
            row[2 * x + 1] = v[x];
        }
    }
}

namespace {
// Where each console channel of 5.1 sound lies among Vorbis's channels.
constexpr int k_vorbis51[6] = {0, 2, 1, 4, 5, 3};

i16 to_s16(float f) {
    if (!(f >= -1.0f)) f = -1.0f;  // NaN too
    if (f > 1.0f) f = 1.0f;
    return (i16)(f * 32767.0f);
}
}  // namespace

int dec_pack_s16(i16* out, u64 out_bytes, const float* const* planes, int frames, int channels, bool vorbis51) {
    if (channels <= 0 || frames <= 0) return 0;
    // Only whole frames count: 100 bytes of 6-channel sound hold 100 / 12 = 8 frames.
    u64 fit = out_bytes / ((u64)channels * 2);
    int n = (u64)frames > fit ? (int)fit : frames;
    bool reorder = vorbis51 && channels == 6;
    for (int j = 0; j < channels; j++) {
        // Output channel 1 of reordered sound comes from plane 2. Null planes write silence of the
        // same length.
        const float* src = planes ? planes[reorder ? k_vorbis51[j] : j] : nullptr;
        for (int i = 0; i < n; i++) out[(u64)i * channels + j] = src ? to_s16(src[i]) : 0;
    }
    return n;
}
