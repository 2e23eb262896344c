// Reboot requests: from the in-game menu, from scripted test runs, and read by the window loop.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/reboot.h"
#include "plat/log.h"

namespace {

std::atomic<int> g_reboot{0};

// The unread rest of YQVUZURA_REBOOT_AT. Kept across boots, so each item fires once per process.
struct RebootScript {
    bool init = false;
    std::string text;
    size_t next = 0;
};
RebootScript s_script;

}  // namespace

void rt_request_reboot(int code) {
    rt_log("[reboot] requested (%s)\n", code == 2 ? "start screen" : "boot");
    g_reboot.exchange(code);
}

int rt_reboot_requested() { return g_reboot.load(); }

int rt_reboot_take() { return g_reboot.exchange(0); }

void reboot_test_frame(u64 frame) {
    RebootScript& s = s_script;
    if (!s.init) {
        s.init = true;
        const char* v = getenv("YQVUZURA_REBOOT_AT");
        s.text = v ? v : "";
        s.next = 0;
    }
    if (s.next >= s.text.size()) return;
    const char* item = s.text.c_str() + s.next;
    unsigned long long at = 0;
    char word[128];
    // An item that does not read as "<frame>:<word>" stops the script where it is.
    if (*item < '0' || *item > '9' || sscanf(item, "%llu:%127[^,]", &at, word) != 2) return;
    if (at > frame) return;
    const char* comma = strchr(item, ',');
    s.next = comma ? (size_t)(comma - s.text.c_str()) + 1 : s.text.size();
    rt_request_reboot(strcmp(word, "title") == 0 ? 2 : 1);
}

void reboot_test_frame_rearm() { s_script = RebootScript{}; }
