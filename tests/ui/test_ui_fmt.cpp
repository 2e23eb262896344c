// Formatting into fixed buffers never leaves half a UTF-8 character at the end, and the sizes
// the interface shows use one gigabyte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ui/ui_fmt.h"

namespace {

// The size includes the terminator. With size 8, seven bytes are left: three 2-byte Cyrillic
// letters and half of a fourth, which is dropped.
TEST(UiFmt, ATextTooLongEndsAfterItsLastWholeCharacter) {
    struct Case {
        const char* what;
        const char* text;
        size_t size;
        const char* want;
    } const k_cases[] = {
        {"fits", "Auto (English)", 64, "Auto (English)"},
        {"exactly fills", "abc", 4, "abc"},
        {"ASCII cut", "abcdef", 4, "abc"},
        {"2-byte character cut after its lead", "ab\xC3\xA9", 4, "ab"},
        {"2-byte character whole", "a\xC3\xA9z", 4, "a\xC3\xA9"},
        {"3-byte character cut after one byte", "ab\xE6\x97\xA5", 4, "ab"},
        {"3-byte character cut after two bytes", "ab\xE6\x97\xA5", 5, "ab"},
        {"3-byte character whole", "ab\xE6\x97\xA5", 6, "ab\xE6\x97\xA5"},
        {"4-byte character cut", "a\xF0\x9F\x98\x80", 5, "a"},
        {"4-byte character whole", "a\xF0\x9F\x98\x80", 6, "a\xF0\x9F\x98\x80"},
        {"Cyrillic cut", "Авто (Русский)", 8, "Авт"},
        {"one byte holds only the end", "abc", 1, ""},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        char buf[80];
        // Filled with a marker so that the byte just past the given size shows whether it was
        // written. The buffer is larger than the biggest size in the table, so that byte exists.
        memset(buf, 'X', sizeof buf);
        size_t n = ui_fmt(buf, c.size, "%s", c.text);
        EXPECT_STREQ(buf, c.want);
        // The result is the number of bytes kept, without the terminator, and not the length the
        // whole text would have needed.
        EXPECT_EQ(n, strlen(c.want));
        EXPECT_EQ(buf[c.size], 'X') << "wrote past the buffer";
    }
}

// With no room even for a terminator, the buffer stays as it was.
TEST(UiFmt, ASizeOfZeroWritesNothing) {
    char buf[2] = {'X', 'X'};
    EXPECT_EQ(ui_fmt(buf, 0, "%s", "abc"), 0u);
    EXPECT_EQ(buf[0], 'X');
}

// The limit counts characters but the result counts bytes: two 2-byte characters give 4. A limit
// beyond the end gives the length of the text.
TEST(UiFmt, CharacterCountsStopAtWholeCharacters) {
    EXPECT_EQ(ui_utf8_chars("abc", 2), 2u);
    EXPECT_EQ(ui_utf8_chars("\xC3\xA9\xC3\xA9x", 2), 4u);
    EXPECT_EQ(ui_utf8_chars("ab", 5), 2u);
    EXPECT_EQ(ui_utf8_chars("a\xE6\x97", 3), 1u) << "a cut character at the end is left out";
}

TEST(UiFmt, OneGigabyteIsTwoToTheThirtiethBytes) {
    EXPECT_DOUBLE_EQ(ui_gb(1ull << 30), 1.0);
    EXPECT_DOUBLE_EQ(ui_gb(3ull << 29), 1.5);
    EXPECT_DOUBLE_EQ(ui_mb(1ull << 20), 1.0);
    char buf[16];
    // 8000000000 / 1073741824 = 7.4506, which one decimal place rounds to 7.5.
    ui_fmt(buf, sizeof buf, "%.1f GB", ui_gb(8000000000ull));
    EXPECT_STREQ(buf, "7.5 GB") << "8e9 bytes are 7.45 binary gigabytes, not 8.0";
}

}  // namespace
