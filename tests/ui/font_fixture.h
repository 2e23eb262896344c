// Small TrueType fonts and collections written by the tests themselves, so that font tests do not
// depend on which system fonts a machine has. Every face maps the given code points to one
// square glyph; its advance tells the faces apart.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace zvt {

class FontBytes {
public:
    std::string bytes;
    void u16(unsigned v) { bytes += (char)(v >> 8); bytes += (char)v; }
    void u32(uint32_t v) { u16(v >> 16); u16(v & 0xFFFF); }
    void tag(const char* t) { bytes.append(t, 4); }
};

struct FontTable {
    const char* tag;
    std::string data;
};

inline std::string font_cmap(std::vector<uint16_t> codes) {
    codes.push_back(0xFFFF);
    unsigned seg = (unsigned)codes.size(), log = 0;
    while ((2u << log) <= seg) log++;
    unsigned range = 2u << log;
    FontBytes b;
    b.u16(0), b.u16(1), b.u16(3), b.u16(1), b.u32(12);  // one Windows Unicode subtable
    b.u16(4), b.u16(16 + 8 * seg), b.u16(0);
    b.u16(2 * seg), b.u16(range), b.u16(log), b.u16(2 * seg - range);
    for (uint16_t c : codes) b.u16(c);
    b.u16(0);
    for (uint16_t c : codes) b.u16(c);
    for (uint16_t c : codes) b.u16(c == 0xFFFF ? 1 : (uint16_t)(1 - c));  // every code to glyph 1
    for (size_t i = 0; i < codes.size(); i++) b.u16(0);
    return b.bytes;
}

inline std::vector<FontTable> font_tables(const std::vector<uint16_t>& codes, unsigned advance) {
    FontBytes glyf, head, hhea, hmtx, loca, maxp;
    // Glyph 0 is empty; glyph 1 a 600-unit square.
    glyf.u16(1), glyf.u16(100), glyf.u16(0), glyf.u16(700), glyf.u16(600), glyf.u16(3), glyf.u16(0);
    glyf.bytes += std::string(4, '\x01');
    for (int v : {100, 600, 0, -600, 0, 0, 600, 0}) glyf.u16((uint16_t)v);
    loca.u16(0), loca.u16(0), loca.u16((unsigned)glyf.bytes.size() / 2);
    head.u32(0x10000), head.u32(0x10000), head.u32(0), head.u32(0x5F0F3CF5), head.u16(0), head.u16(1000);
    for (int i = 0; i < 4; i++) head.u32(0);  // created, modified
    head.u16(0), head.u16((uint16_t)-200), head.u16(1000), head.u16(800);
    head.u16(0), head.u16(8), head.u16(2), head.u16(0), head.u16(0);
    hhea.u32(0x10000), hhea.u16(800), hhea.u16((uint16_t)-200), hhea.u16(0), hhea.u16(advance);
    hhea.u16(0), hhea.u16(0), hhea.u16(700), hhea.u16(1), hhea.u16(0), hhea.u16(0);
    for (int i = 0; i < 5; i++) hhea.u16(0);
    hhea.u16(2);
    hmtx.u16(500), hmtx.u16(0), hmtx.u16(advance), hmtx.u16(100);
    maxp.u32(0x5000), maxp.u16(2);
    return {{"cmap", font_cmap(codes)}, {"glyf", glyf.bytes}, {"head", head.bytes}, {"hhea", hhea.bytes},
            {"hmtx", hmtx.bytes}, {"loca", loca.bytes}, {"maxp", maxp.bytes}};
}

// Appends one face's table directory at `at` and its tables at the end of `out`.
inline void font_face(std::string& out, size_t at, const std::vector<FontTable>& tables) {
    FontBytes dir;
    dir.u32(0x10000), dir.u16((unsigned)tables.size()), dir.u16(64), dir.u16(2), dir.u16(16 * 7 - 64);
    for (const FontTable& t : tables) {
        while (out.size() % 4) out += '\0';
        dir.tag(t.tag), dir.u32(0), dir.u32((uint32_t)out.size()), dir.u32((uint32_t)t.data.size());
        out += t.data;
    }
    out.replace(at, dir.bytes.size(), dir.bytes);
}

constexpr size_t FONT_DIR_SIZE = 12 + 16 * 7;

// A single font whose glyph is `advance` units wide (of 1000 per em).
inline std::string ttf_fixture(const std::vector<uint16_t>& codes, unsigned advance) {
    std::string out(FONT_DIR_SIZE, '\0');
    font_face(out, 0, font_tables(codes, advance));
    return out;
}

// A collection of `faces` faces; face i's glyph is 500 + 100 i units wide.
inline std::string ttc_fixture(int faces, const std::vector<uint16_t>& codes) {
    FontBytes head;
    head.tag("ttcf"), head.u32(0x10000), head.u32((uint32_t)faces);
    size_t dirs = 12 + 4 * (size_t)faces;
    for (int i = 0; i < faces; i++) head.u32((uint32_t)(dirs + FONT_DIR_SIZE * i));
    std::string out = head.bytes + std::string(FONT_DIR_SIZE * faces, '\0');
    for (int i = 0; i < faces; i++) font_face(out, dirs + FONT_DIR_SIZE * i, font_tables(codes, 500 + 100 * i));
    return out;
}

}  // namespace zvt
