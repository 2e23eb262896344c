#include "ui/i18n.h"

namespace {

// Upper case of a two-byte code point: Latin-1, Latin Extended-A and the basic Cyrillic letters.
unsigned upper_code_point(unsigned c) {
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
    if (c == 0xFF) return 0x178;
    if (c >= 0x100 && c <= 0x137) return c & 1 ? c - 1 : c;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return c & 1 ? c : c - 1;
    if (c >= 0x14A && c <= 0x177) return c & 1 ? c - 1 : c;
    if (c >= 0x430 && c <= 0x44F) return c - 0x20;
    if (c >= 0x450 && c <= 0x45F) return c - 0x50;
    return c;
}

// Copies up to n bytes of a sequence, stopping at the terminating zero; returns the bytes taken.
size_t copy_bytes(const unsigned char* p, size_t n, std::string* out) {
    size_t i = 0;
    while (i < n && p[i]) out->push_back((char)p[i++]);
    return i;
}

}  // namespace

std::string i18n_upper(const char* text) {
    std::string out;
    if (!text) return out;
    const unsigned char* p = (const unsigned char*)text;
    while (*p) {
        unsigned b = *p;
        if (b < 0x80) {
            out.push_back((char)(b >= 'a' && b <= 'z' ? b - 0x20 : b));
            p++;
        } else if (b >= 0xC0 && b <= 0xDF && (p[1] & 0xC0) == 0x80) {
            unsigned c = upper_code_point(((b & 0x1F) << 6) | (p[1] & 0x3F));
            out.push_back((char)(0xC0 | (c >> 6)));
            out.push_back((char)(0x80 | (c & 0x3F)));
            p += 2;
        } else if (b >= 0xC0 && b <= 0xDF) {
            // Cut short (the zero, or a byte that does not continue it): the lead alone, unchanged.
            out.push_back((char)b);
            p++;
        } else {
            p += copy_bytes(p, b >= 0xE0 && b <= 0xEF ? 3 : 4, &out);
        }
    }
    return out;
}
