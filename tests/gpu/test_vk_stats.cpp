// The statistics line with profiling on (YQVUZURA_VK_PROF is read once per process, so this whole
// program runs with it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "gpu/stats/stats.h"
#include "gpu/submit/submit.h"

namespace {

// Namespace-scope initialisers run before main starts the tests, so the variable is already set
// when the first test asks for a statistics line.
const int k_prof_on = setenv("YQVUZURA_VK_PROF", "1", 1);

// Cuts one section out of the line, leading separator included. The search for the next separator
// starts at + 3 to step over the one that `from` itself begins with. An absent section gives "",
// and the last one runs to the end of the text.
std::string suffix_of(const std::string& text, const char* from) {
    size_t at = text.find(from);
    if (at == std::string::npos) return "";
    size_t end = text.find(" | ", at + 3);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(RendererStatsProfile, SuffixesCarryTheirCountersAndClearThem) {
    RendererCounters& c = g_rstat;
    renderer_stats();
    c.prof_gpu = 8'000'000;
    c.prof_exec = 4'000'000;
    c.prof_up_ns = 1'000'000;
    c.prof_tex_checks = 3;
    c.prof_tex_full_bytes = 3 << 20;
    c.prof_end_line[7] = 21;
    c.prof_end_line[8] = 20;
    c.prof_vc_copied = 1 << 20;
    c.prof_vc_queries = 2;
    c.prof_vc_scan_ns = 250'000;
    c.prof_vc_scan_pages = 9;
    c.prof_slot_wait = 1'500'000;
    c.prof_win = 2'000'000;
    // Per-frame figures divide by the 2 frames below: game 8/2 = 4.0, window 2/2 = 1.0, span 12/2
    // = 6.0, and the gap is the remainder, 6.0 - 4.0 - 1.0 = 1.0 ms.
    c.prof_span = 12'000'000;
    c.prof_wframes = 2;
    // Bookings under one reason add up, here 2 + 1 = 3 ms in 2 waits. The 0.4 ms flush still gets
    // an entry although it prints as 0 ms.
    vk_wait_book("ring slot", 2'000'000);
    vk_wait_book("ring slot", 1'000'000);
    vk_wait_book("flush", 400'000);
    std::string t = renderer_stats();
    EXPECT_EQ(t.rfind("0 draws, 0 skipped", 0), 0u) << t;
    EXPECT_EQ(suffix_of(t, " | gpu "),
              " | gpu 8 cpu exec 4 draw 0 (pre 0 key 0 dyn 0 sets 0 tex 0 (upload 1) vtx 0) submit 0 ms");
    EXPECT_EQ(suffix_of(t, " | tex checks"), " | tex checks 3 samples 0 full 0 (3.0 MB, dynamic 0)");
    EXPECT_EQ(suffix_of(t, " | pass ends:"), " | pass ends: 7:21");
    EXPECT_EQ(suffix_of(t, " | vcache"),
              " | vcache 0 hit 0 in place 1.0 MB copied, 2 queries 0.25 ms, 9 pages written");
    EXPECT_EQ(suffix_of(t, " | slot wait"), " | slot wait 1.5 ms");
    EXPECT_EQ(suffix_of(t, " | gpu/frame"),
              " | gpu/frame game 4.0 window 1.0 span 6.0 gap 1.0 ms (2 frames)");
    EXPECT_EQ(suffix_of(t, " | cpu wait/frame"), " | cpu wait/frame slot 0.0 acquire 0.0 present 0.0 ms");
    EXPECT_EQ(suffix_of(t, " | waits:"), " | waits:ring slot 2x 3 ms,flush 1x 0 ms");
    EXPECT_EQ(suffix_of(t, " | key memo"), " | key memo on: program 0 pipeline 0 of 0");
    EXPECT_EQ(suffix_of(t, " | const blocks"), " | const blocks lean: 0 reused 0 copied");
    EXPECT_NE(t.find(" | recorder off: 0 packets (0.0 MB)"), std::string::npos) << t;
    EXPECT_EQ(t.find(" | heap chunks"), std::string::npos) << "only with guest-heap chunks";

    // Everything printed was cleared.
    std::string next = renderer_stats();
    EXPECT_EQ(suffix_of(next, " | gpu "),
              " | gpu 0 cpu exec 0 draw 0 (pre 0 key 0 dyn 0 sets 0 tex 0 (upload 0) vtx 0) submit 0 ms");
    EXPECT_EQ(suffix_of(next, " | pass ends:"), " | pass ends:");
    EXPECT_EQ(suffix_of(next, " | gpu/frame"), " | gpu/frame game 0.0 window 0.0 span 0.0 gap 0.0 ms (0 frames)");
    EXPECT_EQ(next.find(" | waits:"), std::string::npos);
    EXPECT_EQ(c.prof_end_line[8].load(), 0u);
}

}  // namespace
