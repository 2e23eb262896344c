// Shader hashes and the text form of pipeline-key records.
#include "gpu/shaders/keys.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plat/log.h"

// Hashes shader code, turns pipeline records into one line of text and back, and keeps sets of
// 64-bit values. Parsing starts in shader_rec_parse, which clears the record and picks the compute
// or graphics parser by the first letter. Those find each key by name with find_key, so the order
// of keys in a line is free, and then advance a pointer through the value. The list parsers append
// at counts that must start at zero, so they rely on that clearing. The sets probe linearly and
// use 0 for an empty slot.
u64 shader_code_hash(const void* bytes, size_t length) {
    const u8* p = (const u8*)bytes;
    u64 h = FNV_BASIS;
    for (size_t i = 0; i < length; i++) h = (h ^ p[i]) * FNV_PRIME;
    return h;
}

StageCode shader_stage_code(const void* stage) {
    const u8* s = (const u8*)stage;
    u64 code;
    StageCode c;
    // Copying with memcpy reads the fields without assuming that the entry is aligned.
    memcpy(&code, s + 8, 8);
    memcpy(&c.size, s + 24, 4);
    memcpy(&c.size2, s + 28, 4);
    c.code = (const u8*)(uintptr_t)code;
    return c;
}

ShaderHash shader_stage_hash(const void* stage) {
    StageCode c = shader_stage_code(stage);
    if (!c.code || !c.size) return 0;
    // The sum is made in size_t so that two large 32-bit sizes cannot wrap. The hash covers the
    // code and what follows it as one span, the same span idx_program hashes, which is why the two
    // values can be matched.
    return shader_code_hash(c.code, (size_t)c.size + c.size2);
}

u8 shader_topo_class(u32 topology) {
    if (topology == 0) return 0;
    return topology == 1 || topology == 3 ? 1 : 2;
}

bool shader_format_is_integer(u32 f) {
    constexpr u64 k_integer = 1ull << 3 | 1ull << 4 | 1ull << 8 | 1ull << 9 | 1ull << 11 | 1ull << 12 | 1ull << 15 |
                              1ull << 16 | 1ull << 20 | 1ull << 21 | 1ull << 23 | 1ull << 24 | 1ull << 39 | 1ull << 40 |
                              1ull << 44 | 1ull << 45 | 1ull << 47 | 1ull << 48 | 1ull << 62;
    // The range test comes first because shifting a 64-bit value by 64 or more is undefined.
    return f < 64 && (k_integer >> f & 1);
}

// ---- Text form ---------------------------------------------------------------------------------

void shader_rec_format(const ShaderRec* r, char* buf, size_t size) {
    RtText o{buf, size};
    if (size) buf[0] = 0;
    if (r->kind == 'C') {
        o.add("C cs=%016llx l=%u,%u,%u", (unsigned long long)r->vs, r->l[0], r->l[1], r->l[2]);
        return;
    }
    o.add("G vs=%016llx fs=%016llx f=%x a=", (unsigned long long)r->vs, (unsigned long long)r->fs, r->f);
    for (int i = 0; i < r->na && i < SHADER_REC_ATTRS; i++) o.add(i ? ",%x" : "%x", r->attrs[i]);
    o.add(" s=");
    for (int i = 0; i < r->ns && i < SHADER_REC_STREAMS; i++)
        o.add(i ? ",%x/%x" : "%x/%x", r->streams[i][0], r->streams[i][1]);
    o.add(" c=");
    for (int i = 0; i < r->nc && i < SHADER_REC_TARGETS; i++) {
        o.add(i ? ",%x" : "%x", r->colors[i]);
        // A view format is written only when set; the parser leaves a missing one at 0 from its
        // initial clearing.
        if (r->views[i]) o.add(":%x", r->views[i]);
    }
    o.add(" d=%x n=%u m=%x b=%x B=", r->d, r->n, r->m, r->b);
    bool first = true;
    for (int t = 0; t < SHADER_REC_TARGETS; t++) {
        // Only targets with their blend bit set are written, so the groups carry no target number.
        // With b=5 the first group is target 0 and the second is target 2; parse_blend walks the
        // same mask to assign them.
        if (!(r->b >> t & 1)) continue;
        if (!first) o.add(",");
        first = false;
        for (int i = 0; i < 8; i++) o.add("%02x", r->B[t][i]);
    }
    o.add(" k=%u t=%u p=%u", r->k, r->t, r->p);
}

namespace {

// The value text of key `name` ("vs" finds "vs="): where the name starts the line or follows a
// space. The first occurrence counts.
const char* find_key(const char* line, const char* name) {
    size_t n = strlen(name);
    for (const char* p = line; *p; p++) {
        // Both ends of the name are checked: looking for "s" passes over "vs=" because a letter
        // precedes it, and looking for "c" passes over "cs=" because no '=' follows. Case matters,
        // since "b" and "B" are different keys.
        if ((p == line || p[-1] == ' ') && strncmp(p, name, n) == 0 && p[n] == '=') return p + n + 1;
    }
    return nullptr;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads hexadecimal digits (the value keeps its low 64 bits); false without a digit.
bool read_hex(const char** pp, u64* out) {
    const char* p = *pp;
    u64 v = 0;
    int d, count = 0;
    while ((d = hex_digit(*p)) >= 0) v = v << 4 | (u64)d, p++, count++;
    *pp = p;
    *out = v;
    return count > 0;
}

bool read_dec(const char** pp, u32* out) {
    const char* p = *pp;
    u64 v = 0;
    int count = 0;
    while (*p >= '0' && *p <= '9') {
        // Accumulation stops once the value reaches the 32-bit maximum, so a long run of digits
        // cannot overflow v, yet the digits are still consumed. For 4294967296, v goes from
        // 429496729 to 4294967296 and the result is clamped to 4294967295.
        if (v < 0xFFFFFFFFull) v = v * 10 + (u64)(*p - '0');
        p++, count++;
    }
    *pp = p;
    *out = v > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)v;
    return count > 0;
}

bool list_end(char c) { return c == 0 || c == ' ' || c == '\r' || c == '\n'; }

// Optional single hexadecimal key; def when absent. False when present without digits.
bool opt_hex(const char* line, const char* name, u64 def, u64* out) {
    const char* p = find_key(line, name);
    if (!p) return *out = def, true;
    return read_hex(&p, out);
}

bool parse_compute(const char* line, ShaderRec* r) {
    const char* cs = find_key(line, "cs");
    const char* l = find_key(line, "l");
    if (!cs || !l || !read_hex(&cs, &r->vs)) return false;
    for (int i = 0; i < 3; i++) {
        // All three sizes are required: "8,8" fails here on the third pass because no digit is
        // left.
        if (!read_dec(&l, &r->l[i])) return false;
        if (*l == ',') l++;
    }
    return r->vs != 0;
}

bool parse_lists(const char* line, ShaderRec* r) {
    u64 v, v2;
    if (const char* p = find_key(line, "a")) {
        // An empty list ends at once with a count of 0. Entries beyond the array's capacity are
        // left unread and do not make the line fail.
        while (!list_end(*p) && r->na < SHADER_REC_ATTRS) {
            if (!read_hex(&p, &v)) return false;
            r->attrs[r->na++] = (u32)v;
            if (*p == ',') p++;
        }
    }
    if (const char* p = find_key(line, "s")) {
        while (!list_end(*p) && r->ns < SHADER_REC_STREAMS) {
            if (!read_hex(&p, &v) || *p != '/') return false;
            p++;
            if (!read_hex(&p, &v2)) return false;
            r->streams[r->ns][0] = (u32)v, r->streams[r->ns][1] = (u32)v2, r->ns++;
            if (*p == ',') p++;
        }
    }
    if (const char* p = find_key(line, "c")) {
        while (!list_end(*p) && r->nc < SHADER_REC_TARGETS) {
            if (!read_hex(&p, &v)) return false;
            r->colors[r->nc] = (u32)v;
            // For "c=25:26,1f", target 0 gets format 0x25 and view 0x26, and target 1 gets format
            // 0x1f with its view still 0.
            if (*p == ':') {
                p++;
                if (!read_hex(&p, &v)) return false;
                r->views[r->nc] = (u32)v;
            }
            r->nc++;
            if (*p == ',') p++;
        }
    }
    return true;
}

bool parse_blend(const char* line, ShaderRec* r) {
    const char* p = find_key(line, "B");
    // Blend text is needed only when the mask has a bit set, so r->b must be filled before this
    // call.
    if (!r->b) return true;
    if (!p) return false;
    for (int t = 0; t < SHADER_REC_TARGETS; t++) {
        if (!(r->b >> t & 1)) continue;
        for (int i = 0; i < 8; i++) {
            // The second character is looked at only after a valid first digit, so a line that
            // ends early is never read past its terminator.
            int hi = hex_digit(p[0]), lo = hi < 0 ? -1 : hex_digit(p[1]);
            if (lo < 0) return false;
            r->B[t][i] = (u8)(hi << 4 | lo);
            p += 2;
        }
        if (*p == ',') p++;
    }
    return true;
}

bool parse_graphics(const char* line, ShaderRec* r) {
    const char* vs = find_key(line, "vs");
    const char* fs = find_key(line, "fs");
    if (!vs || !fs || !read_hex(&vs, &r->vs) || !read_hex(&fs, &r->fs)) return false;
    u64 f, d, n, m, b, k, t, p;
    if (!opt_hex(line, "f", 0, &f) || !opt_hex(line, "d", 0, &d) || !opt_hex(line, "n", 1, &n) ||
        !opt_hex(line, "m", 0, &m) || !opt_hex(line, "b", 0, &b) || !opt_hex(line, "k", 0, &k) ||
        !opt_hex(line, "t", 2, &t) || !opt_hex(line, "p", 1, &p))
        return false;
    r->f = (u8)f, r->d = (u32)d, r->n = n ? (u32)n : 1, r->m = (u32)m, r->b = (u8)b;
    r->k = (u8)k, r->t = (u8)t, r->p = (u8)p;
    if (!parse_lists(line, r) || !parse_blend(line, r)) return false;
    return r->vs && r->fs;
}

}  // namespace

bool shader_rec_parse(const char* text, ShaderRec* r) {
    memset(r, 0, sizeof *r);
    const char* p = text;
    while (*p == ' ' || *p == '\t') p++;
    if (*p != 'C' && *p != 'G') return false;
    r->kind = (u8)*p;
    bool ok = r->kind == 'C' ? parse_compute(text, r) : parse_graphics(text, r);
    if (!ok) {
        // A failed parse leaves no half-filled fields, only the kind.
        memset(r, 0, sizeof *r);
        r->kind = (u8)*p;
    }
    return ok;
}

// ---- Hash sets ---------------------------------------------------------------------------------

namespace {

void hs_insert(u64* tab, size_t cap, u64 v) {
    // Needs a power-of-two cap for the mask and at least one empty slot, or the probe would not
    // end.
    size_t i = v & (cap - 1);
    while (tab[i] && tab[i] != v) i = (i + 1) & (cap - 1);
    tab[i] = v;
}

}  // namespace

bool hs_has(const HashSet* s, u64 v) {
    if (!s->cap) return false;
    if (!v) v = 1;
    for (size_t i = v & (s->cap - 1); s->tab[i]; i = (i + 1) & (s->cap - 1))
        if (s->tab[i] == v) return true;
    return false;
}

bool hs_add(HashSet* s, u64 v, size_t first_cap) {
    // A zero in the table means an empty slot, so 0 shares the entry of 1; hs_has makes the same
    // swap.
    if (!v) v = 1;
    if (hs_has(s, v)) return false;
    // Growing before the insert keeps the table at most half full and also makes the first
    // allocation, as 0 >= 0 holds. first_cap must be a power of two and at least 2.
    if (s->n * 2 >= s->cap) {
        size_t cap = s->cap ? s->cap * 2 : first_cap;
        u64* tab = (u64*)calloc(cap, sizeof(u64));
        if (!tab) rt_log("[shader] out of memory for a hash set of %zu entries\n", cap), abort();
        // Values are inserted afresh because their slots depend on the capacity.
        for (size_t i = 0; i < s->cap; i++)
            if (s->tab[i]) hs_insert(tab, cap, s->tab[i]);
        free(s->tab);
        s->tab = tab, s->cap = cap;
    }
    hs_insert(s->tab, s->cap, v);
    s->n++;
    return true;
}

void hs_clear(HashSet* s) {
    free(s->tab);
    *s = HashSet{};
}
