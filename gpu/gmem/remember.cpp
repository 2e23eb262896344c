// "cache/gmem_chunks.txt": the chunks shaders reached before anything bound them, one start heap
// offset per line in hexadecimal, so the next run imports them up front.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/data_root.h"
#include "plat/log.h"
#include "gpu/gmem/gmem.h"
#include "gpu/gmem/internal.h"
#include "plat/plat.h"

#define LOG_AREA "[vk] "

namespace {

constexpr int LINE_MAX_CHARS = 63;
constexpr size_t FILE_MAX = 1 << 20;

// One line: 1 to 63 hexadecimal digits.
bool parse_line(const char* s, size_t len, u64* v) {
    if (len == 0 || len > LINE_MAX_CHARS) return false;
    u64 x = 0;
    for (size_t i = 0; i < len; i++) {
        char c = s[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        // Too many digits saturate, as strtoull would: such a chunk lies past every table.
        x = x > (~0ull >> 4) ? ~0ull : x << 4 | (u64)d;
    }
    *v = x;
    return true;
}

}  // namespace

bool gc_remember_write(const u8* marks, int count, int shift) {
    make_dirs("cache");
    char text[GC_MAX_CHUNKS * 20];
    size_t n = 0;
    for (int i = 0; i < count && i < GC_MAX_CHUNKS; i++)
        if (marks[i]) n += (size_t)snprintf(text + n, sizeof text - n, "%llx\n", (unsigned long long)((u64)i << shift));
    // Replaced in one step: a reader sees the old list or the new one.
    return plat_replace_file(GC_REMEMBER_FILE, text, n);
}

int gc_remember_load(u8* marks, int count, int shift, int n) {
    FILE* f = fopen(GC_REMEMBER_FILE, "rb");
    if (!f) return 0;
    static char buf[FILE_MAX + 1];
    size_t len = fread(buf, 1, FILE_MAX + 1, f);
    fclose(f);
    bool damaged = len > FILE_MAX || (len && buf[len - 1] != '\n');
    u64 vals[GC_MAX_CHUNKS];
    int nvals = 0;
    for (size_t at = 0; !damaged && at < len;) {
        const char* e = (const char*)memchr(buf + at, '\n', len - at);
        size_t l = (size_t)(e - (buf + at));
        u64 v = 0;
        if (!parse_line(buf + at, l, &v)) damaged = true;
        else if (nvals < GC_MAX_CHUNKS) vals[nvals++] = v;
        at += l + 1;
    }
    if (damaged) {
        rt_log(LOG_AREA "guest heap: %s is damaged: ignored\n", GC_REMEMBER_FILE);
        return 0;
    }
    int added = 0;
    for (int i = 0; i < nvals; i++) {
        i64 c = (i64)(vals[i] >> shift);
        // A file written with another chunk size names other chunks; values past the table are dropped.
        if ((i32)c < 0 || c != (i32)c || c >= n || c >= count) continue;
        if (!marks[c]) added++;
        marks[c] = 1;
    }
    return added;
}
