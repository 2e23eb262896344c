// The console's shared system fonts (nn::pl), loaded on first use from the user's imported console
// font files, else the host's own fonts, else the font that ships with the program, and copied
// into the HLE heap where the game reads them.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/data_root.h"
#include "core/fatal.h"
#include "guest/hle/hle.h"
#include "guest/hle/services/services.h"
#include "plat/log.h"
#include "core/settings.h"

// The first address or size query after a reset reaches load_fonts through font_for. For each type
// it tries a chain of paths in order, and load_one_checked unmasks or unpacks the file, checks its
// glyphs where asked and copies it into the HLE heap. Types left without a font are answered with
// entry 0, so that entry is the one that must be filled. pl_reset empties the table, and the next
// query loads again.
PlFont fonts[PL_FONTS];

namespace {

u8 g_fonts_loaded = 0;

// Indexed by font type, like `fonts` and `chains`.
const char* const k_type_names[PL_FONTS] = {"Standard", "ChineseSimple", "ChineseSimpleExt", "ChineseTraditional",
                                            "Korean", "NintendoExt"};

// Tried from the top until one loads; the null ends the list. The "fonts/" paths must stay
// together at the front, because load_fonts inserts the language's substitutes where they give way
// to host paths.
const char* const chain0[] = {
    "fonts/nintendo_udsg-r_std_003.bfttf", "fonts/nintendo_udsg-r_std_003.ttf", "fonts/nintendo_udsgr_std_003.ttf",
    "fonts/nintendo_udsgr_std_003.bfttf", "/System/Library/Fonts/ヒラギノ角ゴシック W4.ttc",
    "C:/Windows/Fonts/YuGothR.ttc", "C:/Windows/Fonts/YuGothM.ttc", "/System/Library/Fonts/Supplemental/Arial.ttf",
    "C:/Windows/Fonts/arial.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/TTF/DejaVuSans.ttf", "/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf", nullptr};
const char* const chain1[] = {"fonts/nintendo_udsg-r_org_zh-cn_003.bfttf", "fonts/nintendo_udsg-r_org_zh-cn_003.ttf",
                              "/System/Library/Fonts/Hiragino Sans GB.ttc",
                              "/System/Library/Fonts/Supplemental/Hiragino Sans GB.ttc", "C:/Windows/Fonts/msyh.ttc",
                              "C:/Windows/Fonts/simhei.ttf", "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
                              "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", nullptr};
// No host font is listed, so without an imported file this type falls back to Standard. The same
// holds for chain5.
const char* const chain2[] = {"fonts/nintendo_udsg-r_ext_zh-cn_003.bfttf", "fonts/nintendo_udsg-r_ext_zh-cn_003.ttf",
                              nullptr};
const char* const chain3[] = {"fonts/nintendo_udjxh-db_zh-tw_003.bfttf", "fonts/nintendo_udjxh-db_zh-tw_003.ttf",
                              "C:/Windows/Fonts/msjh.ttc", "/System/Library/Fonts/PingFang.ttc",
                              "/System/Library/Fonts/Supplemental/Songti.ttc",
                              "/usr/share/fonts/truetype/arphic/uming.ttc", nullptr};
const char* const chain4[] = {"fonts/nintendo_udsg-r_ko_003.bfttf", "fonts/nintendo_udsg-r_ko_003.ttf",
                              "/System/Library/Fonts/AppleSDGothicNeo.ttc", "C:/Windows/Fonts/malgun.ttf",
                              "/usr/share/fonts/truetype/nanum/NanumGothic.ttf",
                              "/usr/share/fonts/nanum/NanumGothic.ttf", nullptr};
const char* const chain5[] = {"fonts/nintendo_ext_003.bfttf", "fonts/nintendo_ext_003.ttf", nullptr};
const char* const* const chains[PL_FONTS] = {chain0, chain1, chain2, chain3, chain4, chain5};

// Tried for the Standard type ahead of chain0's host fonts when the language is zh-Hans; the next
// two lists do the same for zh-Hant and ko.
const char* const std_zh_cn[] = {"/System/Library/Fonts/Hiragino Sans GB.ttc",
                                 "/System/Library/Fonts/Supplemental/Hiragino Sans GB.ttc",
                                 "C:/Windows/Fonts/msyh.ttc",
                                 "C:/Windows/Fonts/simhei.ttf",
                                 "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
                                 "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
                                 nullptr};
const char* const std_zh_tw[] = {"C:/Windows/Fonts/msjh.ttc", "/usr/share/fonts/truetype/arphic/uming.ttc", nullptr};
const char* const std_ko[] = {"/System/Library/Fonts/AppleSDGothicNeo.ttc", "C:/Windows/Fonts/malgun.ttf",
                              "/usr/share/fonts/truetype/nanum/NanumGothic.ttf",
                              "/usr/share/fonts/nanum/NanumGothic.ttf", nullptr};

// The console's masked font format: each 32-bit word XORed with a fixed key; the first word is
// the masked magic and the second the masked length.
constexpr u32 BFTTF_KEY = 0x49621806;
constexpr u32 BFTTF_MAGIC = 0x36F81A1E;  // masked magic, as read in the file's byte order

// Font tables are big-endian, hence the be readers; le32 serves masked files stored in the other
// byte order.
u32 be32(const u8* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
u16 be16(const u8* p) { return (u16)(p[0] << 8 | p[1]); }
u32 le32(const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
void put_be32(u8* p, u32 v) {
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}

// False for a file that is missing, empty or cut short. `out` may already have been resized by
// then, so it is meaningful only on success.
bool read_file(const char* path, std::vector<u8>* out) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    bool ok = fseek(f, 0, SEEK_END) == 0;
    long n = ok ? ftell(f) : -1;
    ok = ok && n > 0 && fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
        out->resize((size_t)n);
        ok = fread(out->data(), 1, (size_t)n, f) == (size_t)n;
    }
    fclose(f);
    return ok;
}

// Ignores case, and wants at least one character before the extension.
bool ends_with_bfttf(const char* path) {
    size_t n = strlen(path);
    if (n <= 6) return false;
    const char* ext = path + n - 6;
    const char* want = ".bfttf";
    for (int i = 0; i < 6; i++)
        if (tolower((unsigned char)ext[i]) != want[i]) return false;
    return true;
}

// The tags that may open a single font: TrueType outlines, "OTTO" for CFF outlines, and Apple's
// "true".
bool font_tag_ok(const u8* p, u64 n) {
    return n >= 4 && (be32(p) == 0x00010000 || memcmp(p, "OTTO", 4) == 0 || memcmp(p, "true", 4) == 0);
}

bool unmask_bfttf(const char* path, const std::vector<u8>& in, std::vector<u8>* out) {
    auto bad = [&] {
        rt_log("[pl] %s: not a valid .bfttf\n", path);
        return false;
    };
    if (in.size() <= 11) return bad();
    bool little;
    // The magic is compared while still masked, and whichever byte order matches is then used for
    // all later words.
    if (le32(in.data()) == BFTTF_MAGIC) little = true;
    else if (be32(in.data()) == BFTTF_MAGIC) little = false;
    else return bad();
    auto word = [&](u64 off) { return (little ? le32(&in[off]) : be32(&in[off])) ^ BFTTF_KEY; };
    u64 len = word(4);
    // The body starts at byte 8 and is masked in whole words, so the rounded length has to fit: a
    // length of 10 needs 12 bytes there.
    if (len <= 3 || ((len + 3) & ~3ull) > in.size() - 8) return bad();
    // Sized to whole words because the loop writes four bytes at a time; the resize below cuts the
    // padding off again, 12 back to 10.
    out->assign((len + 3) & ~3ull, 0);
    for (u64 off = 0; off < out->size(); off += 4) put_be32(out->data() + off, word(8 + off));
    out->resize(len);
    // Catches a file whose header matched but whose body does not unmask to a font.
    if (!font_tag_ok(out->data(), out->size())) return bad();
    return true;
}

// The first font of a collection, rebuilt as a standalone font with its tables' offsets rewritten.
bool first_of_collection(const char* path, const std::vector<u8>& in, std::vector<u8>* out) {
    auto bad = [&] {
        rt_log("[pl] %s: bad font collection\n", path);
        return false;
    };
    if (in.size() < 16) return bad();
    // Byte 12 of a collection header holds the offset of its first font's table directory.
    u64 dir = be32(&in[12]);
    if (in.size() < dir + 12) return bad();
    u32 ntables = be16(&in[dir + 4]);
    // A directory is 12 bytes plus 16 per table, so 10 tables take 172.
    u64 head = 12 + 16ull * ntables;
    if (in.size() < dir + head) return bad();
    // The directory is copied first and the tables are appended behind it in record order, each
    // record being patched as its table lands.
    out->assign(in.begin() + (long)dir, in.begin() + (long)(dir + head));
    for (u32 i = 0; i < ntables; i++) {
        u8* rec = out->data() + 12 + 16 * i;
        u64 off = be32(rec + 8), len = be32(rec + 12);
        // Table offsets count from the start of the collection, not from `dir`, so they are
        // checked against the whole input.
        if (off > in.size() || len > in.size() - off) return bad();
        u64 at = out->size();
        out->insert(out->end(), in.begin() + (long)off, in.begin() + (long)(off + len));
        // Pads with zeros so that the next table starts on a multiple of 4; the directory's size
        // is one already.
        out->resize((out->size() + 3) & ~(size_t)3, 0);
        rec = out->data() + 12 + 16 * i;  // the insert may have moved the records
        put_be32(rec + 8, (u32)at);
    }
    return true;
}

bool starts_fonts(const char* p) { return strncmp(p, "fonts/", 6) == 0; }

}  // namespace

// Whether the font maps `cp` to a glyph other than 0, the "missing" glyph. Finds the cmap table,
// then goes through its Unicode subtables in formats 12 and 4. A subtable that does not cover `cp`
// passes the question on to the next. Malformed sizes are skipped or answered with false.
bool font_has(const u8* font, u64 size, u32 cp) {
    if (size < 12) return false;
    u32 n = be16(font + 4);
    const u8* cmap = nullptr;
    u64 clen = 0;
    for (u32 i = 0; i < n && 12 + 16ull * (i + 1) <= size; i++) {
        const u8* rec = font + 12 + 16 * i;
        if (memcmp(rec, "cmap", 4) != 0) continue;
        u64 off = be32(rec + 8), len = be32(rec + 12);
        if (off > size || len > size - off || len <= 3) {
            cmap = nullptr;
            continue;
        }
        cmap = font + off;
        clen = len;
    }
    if (!cmap) return false;
    u32 nsub = be16(cmap + 2);
    for (u32 i = 0; i < nsub && 4 + 8ull * (i + 1) <= clen; i++) {
        const u8* er = cmap + 4 + 8 * i;
        u16 plat = be16(er), enc = be16(er + 2);
        // Accepts platform 0 (Unicode), and platform 3 (Windows) with encoding 1 for the basic
        // plane or 10 for full Unicode.
        if (!(plat == 0 || (plat == 3 && (enc == 1 || enc == 10)))) continue;
        u64 off = be32(er + 4);
        if (off + 4 > clen) continue;
        const u8* st = cmap + off;
        u64 room = clen - off;
        u16 format = be16(st);
        if (format == 12) {
            if (room < 16) continue;
            u32 ngroups = be32(st + 12);
            for (u32 g = 0; g < ngroups && 16 + 12ull * (g + 1) <= room; g++) {
                const u8* gr = st + 16 + 12 * g;
                u32 start = be32(gr), end = be32(gr + 4), glyph = be32(gr + 8);
                // Glyphs run in step with the code points: a group starting at 0x20 with glyph 3
                // maps 0x22 to 5.
                if (cp >= start && cp <= end) return glyph + (cp - start) != 0;
            }
        } else if (format == 4) {
            if (room < 14) continue;
            u32 segs = be16(st + 6) / 2;
            // Four parallel arrays of 16-bit values, with two bytes of padding after the first.
            // With 3 segments they start at 14, 22, 28 and 34, and end at 40.
            u64 ends = 14, starts = ends + 2ull * segs + 2, deltas = starts + 2ull * segs, ranges = deltas + 2ull * segs;
            if (ranges + 2ull * segs > room) continue;
            for (u32 s = 0; s < segs; s++) {
                // Segments are sorted by end, so the first one ending at or after `cp` is the sole
                // candidate. If it starts later, `cp` lies in a gap.
                if (be16(st + ends + 2 * s) < cp) continue;
                u16 start = be16(st + starts + 2 * s);
                if (start > cp) break;
                u16 delta = be16(st + deltas + 2 * s);
                u16 ro = be16(st + ranges + 2 * s);
                // The sum wraps at 16 bits: 0x20 with delta 0xFFE3 gives glyph 3.
                if (ro == 0) return (u16)(cp + delta) != 0;
                // The range offset counts from its own place in the array: with `ranges` at 34,
                // segment 1, offset 4 and the third character, the glyph is read at 34 + 2 + 4 + 4
                // = 44.
                u64 at = ranges + 2ull * s + ro + 2ull * (cp - start);
                if (at + 2 > room) return false;
                u16 g = be16(st + at);
                // Glyph 0 means missing before the delta is applied, so it is tested first.
                return g != 0 && (u16)(g + delta) != 0;
            }
        }
    }
    return false;
}

// Writes `entry` only on success, so a caller can go on to the next path with the entry still
// empty.
bool load_one_checked(const char* path, PlFont* entry, bool glyph_check) {
    std::vector<u8> data;
    if (!read_file(path, &data) || data.size() < 4) return false;
    std::vector<u8> font;
    if (ends_with_bfttf(path)) {
        if (!unmask_bfttf(path, data, &font)) return false;
    } else if (memcmp(data.data(), "ttcf", 4) == 0) {
        if (!first_of_collection(path, data, &font)) return false;
    } else {
        font.swap(data);
    }
    // Requires both a space and U+25A1, so a host font lacking either is passed over for the next
    // in the chain.
    if (glyph_check && !(font_has(font.data(), font.size(), 0x20) && font_has(font.data(), font.size(), 0x25A1))) {
        rt_log("[pl] %s: no glyph for a space or \"□\" (U+25A1) - skipped\n", path);
        return false;
    }
    // The 16 extra bytes are not counted in entry->size.
    u64 addr = hle_alloc(font.size() + 16);
    memcpy(reinterpret_cast<void*>(addr), font.data(), font.size());
    entry->addr = addr;
    entry->size = font.size();
    rt_log("[pl] system font %s (%zu bytes)\n", path, font.size());
    return true;
}

namespace {

void load_fonts() {
    const char* over = getenv("YQVUZURA_FONT");
    if (over && !*over) over = nullptr;
    if (over) {
        // Opened here just to log an unreadable path clearly; the actual load happens per type
        // below.
        FILE* f = fopen(over, "rb");
        if (!f) {
            rt_log("[pl] YQVUZURA_FONT %s: can't open, using the normal fonts\n", over);
            over = nullptr;
        } else {
            fclose(f);
        }
    }
    const char* lang = settings_language();
    bool ru = strcmp(lang, "ru") == 0;
    const char* const* subst = strcmp(lang, "zh-Hans") == 0   ? std_zh_cn
                               : strcmp(lang, "zh-Hant") == 0 ? std_zh_tw
                               : strcmp(lang, "ko") == 0      ? std_ko
                                                              : nullptr;
    for (int t = 0; t < PL_FONTS; t++) {
        // The override is loaded once for each type, without the glyph check. If it fails, the
        // current type and those after it use their chains.
        if (over && !load_one_checked(over, &fonts[t], false)) {
            rt_log("[pl] YQVUZURA_FONT %s: not a font the game can use, using the normal fonts\n", over);
            over = nullptr;
        }
        if (fonts[t].addr) continue;
        const char* const* chain = chains[t];
        for (int i = 0; chain[i]; i++) {
            const char* c = chain[i];
            // True at the first host path after the "fonts/" ones, index 4 in chain0. If no
            // substitute loads, that path is still tried.
            if (t == 0 && subst && !starts_fonts(c) && i > 0 && starts_fonts(chain[i - 1])) {
                bool got = false;
                for (int k = 0; subst[k] && !got; k++) got = load_one_checked(subst[k], &fonts[t], true);
                if (got) break;
            }
            // For Russian the Japanese host fonts are passed over, and the chain goes on to Arial
            // and DejaVu.
            if (t == 0 && ru && (strstr(c, "/System/Library/Fonts/ヒラギノ") || strstr(c, "YuGoth"))) continue;
            if (load_one_checked(c, &fonts[t], !starts_fonts(c))) break;
        }
    }
    // The bundled font is needed for entry 0 alone, since the other types fall back to it.
    if (!fonts[0].addr) {
        char path[4096];
        if (rt_resource("DejaVuSans.ttf", "third_party/fonts/DejaVu/DejaVuSans.ttf", path, sizeof path))
            load_one_checked(path, &fonts[0], true);
    }
    if (!fonts[0].addr) {
        rt_fatal_msg("no font for the game's text: import the Switch fonts in Settings (Game font), or reinstall ZORV Vuvavu\n");
        rt_fatal_trace();
    }
    for (int t = 1; t < PL_FONTS; t++)
        if (!fonts[t].addr) rt_log("[pl] %s: Standard's font\n", k_type_names[t]);
}

// Reports 1 whatever the type and loads nothing; the address and size queries do the loading.
int pl_get_load_state(GuestCpu* cpu) {
    cpu->x[0] = 1;
    return 0;
}

// x[0] carries the font type in and the address out.
int pl_get_address(GuestCpu* cpu) {
    cpu->x[0] = font_for((u32)cpu->x[0])->addr;
    return 0;
}

int pl_get_size(GuestCpu* cpu) {
    cpu->x[0] = font_for((u32)cpu->x[0])->size;
    return 0;
}

}  // namespace

// Never returns null: a type out of range or without a font gets entry 0, so type 9 is answered
// with Standard.
const PlFont* font_for(u32 type) {
    if (!g_fonts_loaded) {
        g_fonts_loaded = 1;
        load_fonts();
    }
    return type < PL_FONTS && fonts[type].addr ? &fonts[type] : &fonts[0];
}

// Forgets the addresses without freeing the memory behind them.
void pl_reset() {
    g_fonts_loaded = 0;
    memset(fonts, 0, sizeof fonts);
}

// The handlers are registered under the mangled C++ names of the functions they answer for.
HLE_IMPL("_ZN2nn2pl22GetSharedFontLoadStateENS0_14SharedFontTypeE", pl_get_load_state);
HLE_IMPL("_ZN2nn2pl20GetSharedFontAddressENS0_14SharedFontTypeE", pl_get_address);
HLE_IMPL("_ZN2nn2pl17GetSharedFontSizeENS0_14SharedFontTypeE", pl_get_size);
RT_RESET(pl_reset, RESET_PL);
