// Helpers of the guest-memory tests: a child process per device configuration (the guest-memory
// mode and the snapshot switches are decided once per process), its checks and its log.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "guest/kernel/kernel.h"
#include "gpu/device/device.h"
#include "gpu/gmem/gmem.h"
#include "plat/plat.h"
#include "tests/test_util.h"

namespace zvt {

constexpr u64 GMEM_TEST_GUEST_LO = 0x7000000000ull, GMEM_TEST_GUEST_HI = 0x7640000000ull;

inline u32* heap_words(u64 off) { return (u32*)(uintptr_t)(GMEM_BASE + off); }

// In the child: the switches, the guest range, the device, and `heap` bytes of the window mapped.
inline void gmem_child_bring_up(const std::vector<std::pair<const char*, const char*>>& env, const std::string& dir,
                                u64 heap) {
    for (auto& [k, v] : env) setenv(k, v, 1);
    setenv("YQVUZURA_HIDDEN", "1", 1);
    setenv("YQVUZURA_NO_MSGBOX", "1", 1);
    setenv("YQVUZURA_SETTINGS", (dir + "/zorvrecomp.ini").c_str(), 1);
    if (chdir(dir.c_str()) != 0) _exit(3);
    if (!plat_reserve_guest(GMEM_TEST_GUEST_LO, GMEM_TEST_GUEST_HI)) _exit(4);
    ui_window_init();
    window_mapped(GMEM_BASE, heap);
    backend_guest_heap_prepare();
}

// Failures inside a child are counted and printed; the child's exit code carries them.
inline int g_child_bad;
#define CHILD_EXPECT(cond, ...)                          \
    do {                                                 \
        if (!(cond)) {                                   \
            zvt::g_child_bad++;                          \
            fprintf(stderr, "CHECK FAILED %s: ", #cond); \
            fprintf(stderr, __VA_ARGS__);                \
            fprintf(stderr, "\n");                       \
        }                                                \
    } while (0)

[[noreturn]] inline void child_end() {
    CHILD_EXPECT(vk_validation_messages() == 0, "validation messages: %u", vk_validation_messages());
    fflush(stderr);
    _exit(g_child_bad ? 1 : 0);
}

// Everything written to standard error between start and take goes to a file instead and is
// handed back (and passed on, so the parent still sees it).
struct LogTap {
    int saved = -1;
    std::string path;
    void start(const std::string& dir) {
        path = dir + "/tap.log";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        saved = dup(2);
        dup2(fd, 2);
        close(fd);
    }
    std::string take() {
        dup2(saved, 2);
        close(saved);
        std::string s = read_file(path);
        fputs(s.c_str(), stderr);
        return s;
    }
};

inline int count_of(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

}  // namespace zvt
