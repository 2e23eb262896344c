// A fixed twelve-frame scene recorded through the real hooks, matched and blended at three
// fractions: a hash of every result (match codes, entry histories, blended bytes, counters) must
// not move when the recording, matching or blending code is made faster. The scene holds what
// those paths decide on: permuted groups, a group larger than the candidate limit, objects without
// per-object data, new objects, turns that slerp, switch, return and pivot, reflections and shear,
// counters, wrapped fractions, toggles, invalid values, switched-on fragment values, duplicates
// with equal and with different histories, depth-only draws, texture entries, short copy lengths,
// a camera jump and a frame with too few matches.
#include <cstring>

#include "interp_test_util.h"

namespace {

struct GEntry {
    u8 kind, slot;
    std::vector<float> data;
    u32 copy_len = 0;
    u32 buf = 0;  // a buffer shared with other draws (0: the draw's own, or the camera's)
};

struct GDraw {
    u32 obj;
    u64 key;
    bool depth_only;
    std::vector<GEntry> entries;
    bool ring = false;  // its data rotates through three buffers, so its identity changes
};

u32 lcg(u32& s) {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
}

// A 3x4 block turning by deg about z, stretched, sheared or mirrored as asked.
std::vector<float> block(double deg, float tx, float ty, float tz, float sx, float shear, float sz) {
    double a = deg * M_PI / 180, c = std::cos(a), s = std::sin(a);
    return {(float)(c * sx), (float)(-s + shear), 0, tx, (float)(s * sx), (float)c, 0, ty, 0, 0, sz, tz};
}

std::vector<float> per_object(u32 obj, u32 f) {
    float ff = (float)f;
    std::vector<float> b;
    switch (obj % 5) {
        case 0: b = block(5.0 * f + obj, 3 + 0.1f * ff, 1, 0, 1, 0, 1); break;  // turns about a pivot
        case 1: b = block(130.0 * f, 0.2f * ff, 0, 0, 1, 0, 1); break;          // turns too far: switches
        case 2: b = block(f % 2 ? 30 : 0, ff, 0, 0, 1, 0, 1); break;            // goes back and forth
        case 3: b = block(4.0 * f, 0, ff, 0, 1.2f, 0.05f, 0.9f); break;         // stretched and sheared
        default: b = block(3.0 * f, 0, 0, ff, 1, 0, -1); break;                 // mirrored
    }
    b.resize(24, 0);
    b[12] = ff;                                                  // a counter stepping 1
    b[13] = (float)(f * f);                                      // a counter that speeds up
    b[14] = std::fmod(0.09f * ff + 0.1f * (float)obj, 1.0f);     // a wrapping fraction
    b[15] = f % 2 ? 1.5f : 2.5f;                                 // toggles
    b[16] = obj % 7 == 0 ? NAN : obj % 7 == 1 ? 1e7f : 1e-35f;  // invalid values
    b[17] = 0.5f + 0.01f * ff * (float)(obj % 3);
    b[18] = (f + obj) % 4 == 0 ? 0.0f : 1.0f;
    b[19] = f == 6 && obj % 9 == 0 ? 500.0f : 0.25f;             // a jump of one frame
    return b;
}

std::vector<float> fragment(u32 obj, u32 f) {
    std::vector<float> v(16);
    for (u32 i = 0; i < 16; i++) v[i] = 0.1f * (float)i + 0.02f * (float)f + 0.001f * (float)obj;
    if (obj % 6 == 0) v[5] = (f + obj) % 4 == 0 ? 0.0f : 1.0f;  // switches on and off
    if (obj % 6 == 1) v[6] = (float)((f * 3) % 7);               // a counter that jumps back
    v[7] = f % 4 == 3 ? 2.7f : 0.3f;                             // holds, then leaps
    return v;
}

std::vector<GDraw> scene(u32 f) {
    std::vector<float> camera(64);
    for (u32 i = 0; i < 64; i++) camera[i] = 0.5f + 0.01f * (float)i;
    camera[3] = 0.05f * (float)f + (f == 8 ? 1000.0f : 0.0f);  // frame 8: the camera jumps
    std::vector<GDraw> out;
    // Four groups of ten objects, permuted every frame.
    std::vector<u32> order(40);
    for (u32 i = 0; i < 40; i++) order[i] = i;
    u32 seed = 77 + f;
    for (u32 i = 39; i > 0; i--) std::swap(order[i], order[lcg(seed) % (i + 1)]);
    for (u32 obj : order) {
        GDraw d{obj, 0x100u + obj % 4, false, {}};
        d.entries.push_back({INTERP_CBUF_VERTEX, 0, camera});
        d.entries.push_back({INTERP_CBUF_VERTEX, 2, per_object(obj, f)});
        d.entries.push_back({INTERP_CBUF_FRAGMENT, 0, fragment(obj, f)});
        out.push_back(d);
    }
    // One group of seventy: more draws than the candidate limit; a few swap places.
    if (f != 10)
        for (u32 k = 0; k < 70; k++) {
            u32 obj = 40 + ((k % 10 == 3 && f % 3 == 0) ? k + 1 : (k % 10 == 4 && f % 3 == 0) ? k - 1 : k);
            std::vector<float> po(12, 0.5f);
            po[3] = (float)(obj - 40) * 10 + 0.1f * (float)f;
            po[7] = (float)(f % 5);
            GDraw d{40 + k, 0x200, false, {{INTERP_CBUF_VERTEX, 2, po}, {INTERP_CBUF_VERTEX, 0, camera}}, true};
            out.push_back(d);
        }
    // Objects with too little per-object data to tell apart.
    for (u32 obj = 110; obj < 120; obj++) {
        std::vector<float> small(8, 0.1f * (float)(obj - 110) + 0.01f * (float)f);
        out.push_back({obj, 0x300u + obj, false, {{INTERP_CBUF_VERTEX, 3, small}}});
    }
    // Depth-only draws with their own camera slot.
    for (u32 obj = 120; obj < 124; obj++) {
        std::vector<float> shadow(32, 0.3f + 0.001f * (float)f);
        shadow[obj - 120] += 0.5f * (float)f;
        if (obj == 120 && f == 5) shadow[5] += 100;  // one shadow camera jumps: its class snaps
        out.push_back({obj, 0x400, true,
                       {{INTERP_CBUF_VERTEX, 2, per_object(obj, f)},
                        {INTERP_CBUF_VERTEX, 1, shadow},
                        {INTERP_CBUF_FRAGMENT, 1, fragment(obj, f)}}});
    }
    // A large fragment buffer with one toggling value.
    std::vector<float> big(640);
    for (u32 i = 0; i < 640; i++) big[i] = 0.001f * (float)i + 0.003f * (float)f;
    big[100] = f % 2 ? 0.75f : 0.25f;
    out.push_back({124, 0x500, false, {{INTERP_CBUF_VERTEX, 2, per_object(124, f)}, {INTERP_CBUF_FRAGMENT, 0, big}}});
    // Texture entries and a buffer compared over its first half only.
    {
        std::vector<float> tex(12, 1.0f + (float)f), half(32);
        for (u32 i = 0; i < 32; i++) half[i] = 0.2f * (float)i + 0.1f * (float)f;
        GDraw d{125, 0x600, false, {}};
        d.entries.push_back({INTERP_CBUF_VERTEX, 2, per_object(125, f)});
        d.entries.push_back({INTERP_TEX_VERTEX, 1, tex});
        d.entries.push_back({INTERP_TEX_FRAGMENT, 2, tex});
        d.entries.push_back({INTERP_CBUF_VERTEX, 4, half, 64});
        out.push_back(d);
    }
    // An object that jumps far at frame 6: a new object then.
    {
        std::vector<float> po = per_object(126, f);
        if (f >= 6) po[3] += 100;
        out.push_back({126, 0x700, false, {{INTERP_CBUF_VERTEX, 2, po}}, true});
    }
    // Duplicates: 127 and 128 carry equal data with equal histories; 129 reaches the same data
    // from another history.
    for (u32 obj = 127; obj < 130; obj++) {
        std::vector<float> shared = fragment(200, f);
        if (obj == 129 && f % 2) shared = fragment(300, f);
        if (obj == 129 && !(f % 2)) shared = fragment(200, f);
        out.push_back({obj, 0x800u + obj, false,
                       {{INTERP_CBUF_VERTEX, 2, per_object(obj, f)}, {INTERP_CBUF_FRAGMENT, 0, shared}}});
    }
    return out;
}

struct Fnv {
    u64 h = 0xcbf29ce484222325ull;
    void bytes(const void* p, size_t n) {
        const u8* b = static_cast<const u8*>(p);
        for (size_t i = 0; i < n; i++) h = (h ^ b[i]) * 0x100000001b3ull;
    }
    template <class T>
    void put(T v) {
        bytes(&v, sizeof v);
    }
};

class InterpGolden : public InterpTest {
protected:
    // Buffers per (object, entry): an object's data keeps its address, as a game's does.
    bool record_scene(u32 f, const std::vector<GDraw>& draws) {
        u32 ring = 2000 * (1 + f % 3);
        interp_list_submitted(0x1000);
        for (const GDraw& d : draws) {
            interp_draw(d.key, d.depth_only);
            for (size_t e = 0; e < d.entries.size(); e++) {
                const GEntry& en = d.entries[e];
                // Every draw's camera is the same buffer.
                bool camera = en.kind == INTERP_CBUF_VERTEX && en.slot == 0;
                u32 id = en.buf ? en.buf : camera ? 1000 : d.ring ? ring + d.obj : d.obj;
                const float* src = buffer(id, en.buf || camera ? 0 : e, en.data);
                u32 size = (u32)(en.data.size() * 4);
                if (en.kind >= INTERP_TEX_VERTEX) interp_texentry(en.kind - INTERP_TEX_VERTEX, en.slot, src, size);
                else interp_cbuf(en.kind, 0, en.slot, src, size, en.copy_len);
            }
        }
        return interp_frame_end(true);
    }

    // What the matching left on the tape.
    static void hash_tape(Fnv& h) {
        const InterpTape* cur = interp_cur();
        h.put(cur->draws.count);
        h.put(cur->uniforms.count);
        for (u32 i = 0; i < cur->draws.count; i++) {
            const InterpDraw& d = cur->draws.at[i];
            h.put(d.key), h.put(d.occ), h.put(d.first), h.put(d.count), h.put(d.ident_occ), h.put(d.match);
            h.put(interp_match_code(i));
        }
        for (u32 i = 0; i < cur->uniforms.count; i++) {
            const InterpUniform& u = cur->uniforms.at[i];
            h.put(u.kind), h.put(u.slot), h.put(u.jump), h.put(u.off), h.put(u.size), h.put(u.copy_len);
            h.put(u.prev_off), h.put(u.early_off), h.put(u.largest), h.put(u.same_as);
            h.bytes(cur->blob + u.off, u.size);
        }
    }

    // The blended copies for t; where a copy sits in the blend buffer is not a result.
    static void hash_blend(Fnv& h, float t) {
        const InterpTape* cur = interp_cur();
        h.put(interp_prepare(t));
        for (u32 i = 0; i < cur->uniforms.count; i++) {
            const InterpUniform& u = cur->uniforms.at[i];
            h.put(u.switched), h.put(u.unchanged), h.put(u.plan_count);
            const void* p = interp_tape_cb(i);
            h.put((u8)(p != nullptr));
            if (p) h.bytes(p, u.size);
        }
    }

    static void hash_stats(Fnv& h) {
        const InterpStats& s = interp_stats();
        for (u64 v : {s.frames, s.draws, s.matched, s.by_object, s.by_content, s.by_order, s.new_objects, s.changed,
                      s.jumps, s.class_snaps, s.splits, s.toggles, s.whole, s.wraps, s.discontinuities,
                      s.zero_switched, s.rotations, s.rot_switched, s.reused})
            h.put(v);
        for (u64 c : s.cuts) h.put(c);
    }
};

// Captured from the code before its speed work; a change here is a change of result.
constexpr u64 GOLDEN = 0x1e083bd1c71dda09ull;

TEST_F(InterpGolden, MatchingAndBlendingResultsStayTheSame) {
    Fnv h;
    u32 blended = 0;
    for (u32 f = 0; f < 12; f++) {
        bool ok = record_scene(f, scene(f));
        h.put(ok);
        hash_tape(h);
        if (ok) {
            blended++;
            for (float t : {0.25f, 0.5f, 0.75f}) hash_blend(h, t);
        }
        interp_frame_rotate();
    }
    hash_stats(h);
    // The scene must reach the paths it is meant to cover.
    const InterpStats& s = interp_stats();
    EXPECT_GE(blended, 6u);
    EXPECT_GT(s.by_object, 0u);
    EXPECT_GT(s.by_content, 0u);
    EXPECT_GT(s.by_order, 0u);
    EXPECT_GT(s.new_objects, 0u);
    EXPECT_GT(s.rotations, 0u);
    EXPECT_GT(s.rot_switched, 0u);
    EXPECT_GT(s.whole, 0u);
    EXPECT_GT(s.wraps, 0u);
    EXPECT_GT(s.toggles, 0u);
    EXPECT_GT(s.zero_switched, 0u);
    EXPECT_GT(s.reused, 0u);
    EXPECT_GT(s.discontinuities, 0u);
    EXPECT_GT(s.class_snaps, 0u);
    EXPECT_GT(s.splits, 0u);
    EXPECT_GT(s.jumps, 0u);
    EXPECT_GT(s.cuts[CUT_CAMERA_JUMP], 0u);
    EXPECT_GT(s.cuts[CUT_FEW_MATCHES], 0u);
    EXPECT_EQ(h.h, GOLDEN) << std::hex << h.h;
}

}  // namespace

namespace {

// Data that is equal in some ways and not in others, for the unification: a shared buffer rewritten
// between draws, equal data under other copy lengths and sizes, one buffer bound at two sizes, a
// copy length that changes while the data stays, and equal data reached from different histories.
std::vector<GDraw> tricky(u32 f) {
    std::vector<GDraw> out;
    auto fill = [](u32 n, float base, float step) {
        std::vector<float> v(n);
        for (u32 i = 0; i < n; i++) v[i] = base + step * (float)i;
        return v;
    };
    for (u32 k = 0; k < 40; k++) {
        GDraw d{k, 0x900u + k % 3, k % 9 == 8, {}};
        // The game rewrites its camera halfway through the frame.
        d.entries.push_back({INTERP_CBUF_VERTEX, 0, fill(32, k < 20 ? 0.1f * (float)f : 5 + 0.1f * (float)f, 0.5f), 0, 7000});
        std::vector<float> po = fill(12, (float)k, 0.01f * (float)f);
        d.entries.push_back({INTERP_CBUF_VERTEX, 2, po});
        // Equal data, compared over all of it or over its first half.
        d.entries.push_back({INTERP_CBUF_FRAGMENT, 0, fill(16, 0.3f + 0.02f * (float)f, 0.1f), k % 2 ? 32u : 0u});
        // One object's buffer bound by two draws at two sizes.
        d.entries.push_back({INTERP_CBUF_VERTEX, 3, fill(k < 20 ? 16 : 12, (float)(k % 20), 0.02f * (float)f), 0,
                             7100 + k % 20});
        // Unchanged data whose copy length changes from frame to frame.
        d.entries.push_back({INTERP_CBUF_FRAGMENT, 1, fill(16, 2, 0.25f), f % 2 ? 32u : 0u});
        // This frame's data is the same for every draw; the last frame's was not for some.
        float was = k % 4 == 0 && f % 2 ? 9.0f : 0.0f;
        d.entries.push_back({INTERP_CBUF_FRAGMENT, 1, fill(16, 0.7f + was + 0.01f * (float)f, 0.05f)});
        out.push_back(d);
    }
    return out;
}

// Captured from the code before its speed work, like GOLDEN.
constexpr u64 GOLDEN_TRICKY = 0xa70d1414b58a9da2ull;

TEST_F(InterpGolden, UnificationOfEqualAndNearlyEqualDataStaysTheSame) {
    Fnv h;
    for (u32 f = 0; f < 8; f++) {
        bool ok = record_scene(f, tricky(f));
        h.put(ok);
        hash_tape(h);
        if (ok)
            for (float t : {0.25f, 0.5f, 0.75f}) hash_blend(h, t);
        interp_frame_rotate();
    }
    hash_stats(h);
    const InterpStats& s = interp_stats();
    EXPECT_GT(s.splits, 0u);
    EXPECT_GT(s.reused, 0u);
    EXPECT_EQ(h.h, GOLDEN_TRICKY) << std::hex << h.h;
}

}  // namespace
