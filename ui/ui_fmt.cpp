// Formatting into fixed buffers without cutting a UTF-8 character in two: a translated text can be
// longer than its English key, and half a character draws as a box or breaks the next glyph.
#include "ui/ui_fmt.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Bytes a character with this lead byte takes; 1 for a stray byte, so a broken text still ends.
size_t seq_len(unsigned char b) {
    if (b >= 0xF0 && b <= 0xF7) return 4;
    if (b >= 0xE0) return b <= 0xEF ? 3 : 1;
    if (b >= 0xC0) return 2;
    return 1;
}

}  // namespace

size_t ui_utf8_fit(const char* s, size_t len, size_t max) {
    size_t at = 0;
    while (at < len) {
        size_t n = seq_len((unsigned char)s[at]);
        size_t end = at + n;
        if (end > len || end > max) break;
        // A lead byte followed by too few continuation bytes counts as one stray byte.
        for (size_t i = at + 1; i < end; i++)
            if (!continuation((unsigned char)s[i])) {
                end = at + 1;
                break;
            }
        at = end;
    }
    return at;
}

size_t ui_utf8_chars(const char* s, size_t n) {
    size_t len = strlen(s), at = 0;
    for (size_t i = 0; i < n && at < len; i++) {
        size_t next = ui_utf8_fit(s + at, len - at, seq_len((unsigned char)s[at]));
        if (!next) break;  // a character cut off by the end of the text
        at += next;
    }
    return at;
}

size_t ui_fmt(char* buf, size_t size, const char* fmt, ...) {
    if (!size) return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    if (n < 0) {
        buf[0] = 0;
        return 0;
    }
    size_t len = (size_t)n;
    if (len < size) return len;
    // Cut: the last character written may be incomplete.
    size_t keep = ui_utf8_fit(buf, size - 1, size - 1);
    buf[keep] = 0;
    return keep;
}
