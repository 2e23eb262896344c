// The emitters' formatting: sp and fmt_to format the plain conversions themselves and must give
// vsnprintf's text for every format, the ones they hand to vsnprintf included; fmt_to cuts at the
// buffer's end as snprintf does. The scratch buffers come back empty.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "translator/maxwell_internal.h"

namespace {

std::string libc_format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string libc_format(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

std::string sp_format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string sp_format(const char* fmt, ...) {
    TextBuf b;
    sp(&b, "<");  // appends after what is there
    va_list ap;
    va_start(ap, fmt);
    int n = vsp(&b, fmt, ap);
    va_end(ap);
    std::string s(b.p + 1);
    EXPECT_EQ((size_t)n, s.size());
    EXPECT_EQ(b.len, s.size() + 1);
    tb_free(&b);
    return s;
}

// Each case formats the same arguments three ways: vsnprintf, sp and fmt_to into a large buffer.
#define SAME(...)                                                        \
    do {                                                                 \
        SCOPED_TRACE(#__VA_ARGS__);                                      \
        std::string want = libc_format(__VA_ARGS__);                     \
        EXPECT_EQ(sp_format(__VA_ARGS__), want);                         \
        char buf[512];                                                   \
        EXPECT_EQ(fmt_to(buf, sizeof buf, __VA_ARGS__), (int)want.size()); \
        EXPECT_EQ(std::string(buf), want);                               \
    } while (0)

TEST(Text, FormatsAsVsnprintf) {
    SAME("plain text");
    SAME("%s", "");
    SAME("    r%u = %s;\n", 255u, "as_type<uint>(r3)");
    SAME("%d %d %d %i", 0, -1, -2147483647 - 1, 2147483647);
    SAME("%u %u", 0u, 4294967295u);
    SAME("0x%08xu 0x%08x %x %X", 0xABCu, 0xFFFFFFFFu, 0u, 0xBEEFu);
    SAME("%lld %lld %llu", -9223372036854775807ll - 1, 123456789012ll, 18446744073709551615ull);
    SAME("%016llx %llx %02x", 0x12345ull, 0xFEDCBA9876543210ull, 7u);
    SAME("%zu %ld %lu", (size_t)42, -5l, 6ul);
    SAME("%5d|%05d|%5u|%3x|%02d|%1d", -42, -42, 7u, 255u, -3, 12345);
    SAME("%-5d|", -42);
    SAME("%*s{%*s}", 4, "", 2, "abc");
    SAME("%.*s|%.2s|%10.3s", 3, "abcdef", "xyz", "hello");
    SAME("%c%c %3c", 'a', 'b', 'c');
    SAME("100%% %s%%", "done");
    SAME("%f %g %.3e", 1.5, 0.25, 12345.678);
    SAME("%+d % d %#x %p", 5, 6, 255u, (void*)nullptr);
    SAME("%hhu %hd", 300, 70000);
}

TEST(Text, FmtToCutsAtTheEndAndCountsTheWhole) {
    struct Case {
        size_t room;
    } const k_cases[] = {{0}, {1}, {2}, {5}, {9}, {10}, {64}};
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.room);
        char got[64], want[64];
        memset(got, 'X', sizeof got);
        memset(want, 'X', sizeof want);
        int n = fmt_to(got, c.room, "r%u = %s;", 12u, "abc");
        int m = snprintf(want, c.room, "r%u = %s;", 12u, "abc");
        EXPECT_EQ(n, m);
        EXPECT_EQ(memcmp(got, want, sizeof got), 0);
        // A format handed to vsnprintf cuts the same way.
        n = fmt_to(got, c.room, "%f;%s", 1.0, "abc");
        m = snprintf(want, c.room, "%f;%s", 1.0, "abc");
        EXPECT_EQ(n, m);
        EXPECT_EQ(memcmp(got, want, sizeof got), 0);
    }
}

TEST(Text, LongTextsGrowTheBuffer) {
    std::string big(10000, 'q');
    TextBuf b;
    for (int i = 0; i < 50; i++) sp(&b, "%s%d", big.c_str(), i);
    sp(&b, "%.1f", 2.5);  // through vsnprintf, past the room left
    ASSERT_EQ(b.len, 50 * 10000 + 90 + 3u);
    EXPECT_EQ(strlen(b.p), b.len);
    EXPECT_EQ(std::string(b.p + b.len - 6), "q492.5");
    tb_free(&b);
}

TEST(Text, ScratchBuffersComeBackEmpty) {
    TextBuf a = tb_scratch_take(TB_BODY);
    sp(&a, "%s", "left over");
    tb_scratch_give(TB_BODY, &a);
    EXPECT_EQ(a.p, nullptr);
    TextBuf b = tb_scratch_take(TB_BODY);
    EXPECT_EQ(b.len, 0u);
    EXPECT_TRUE(!b.p || b.p[0] == 0);
    // Taken, it is no longer the thread's: a second take gets a buffer of its own.
    TextBuf c = tb_scratch_take(TB_BODY);
    EXPECT_TRUE(!c.p || c.p != b.p);
    tb_free(&c);
    tb_scratch_give(TB_BODY, &b);
}

}  // namespace
