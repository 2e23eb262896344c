// The software keyboard (nn::swkbd::ShowKeyboard): the in-game menu's text entry shown over the
// running game.
#include <atomic>
#include <cstring>

#include "guest/hle/hle.h"
#include "guest/hle/services/services.h"
#include "guest/hle/ipc.h"
#include "plat/log.h"

namespace {

// Offsets inside the SDK's keyboard argument record.
constexpr u64 ARG_MAX_LENGTH = 0x3AC;
constexpr u64 ARG_INITIAL_OFFSET = 0x3C0;
constexpr u64 ARG_INITIAL_LENGTH = 0x3C4;
constexpr u64 ARG_WORK_BUFFER = 0x4D0;
constexpr int TEXT_SIZE = 96;

std::atomic<SwkbdEntry> g_entry{nullptr};

template <class T>
T rd(u64 addr) {
    T v;
    memcpy(&v, reinterpret_cast<const void*>(addr), sizeof v);
    return v;
}

int swkbd_show(GuestCpu* cpu) {
    u64 out_rec = cpu->x[0], arg = cpu->x[1];
    char initial[TEXT_SIZE] = {};
    int max_len = 0;
    if (arg) {
        max_len = (int)rd<u32>(arg + ARG_MAX_LENGTH);
        u32 off = rd<u32>(arg + ARG_INITIAL_OFFSET);
        u32 len = rd<u32>(arg + ARG_INITIAL_LENGTH);
        u64 work = rd<u64>(arg + ARG_WORK_BUFFER);
        if (len > TEXT_SIZE - 1) len = TEXT_SIZE - 1;
        // The initial text is the game's; read it only where it lies inside guest memory.
        if (work && len && kernel_guest_range(work + off, 2ull * len)) {
            for (u32 i = 0; i < len; i++) {
                u16 ch = rd<u16>(work + off + 2ull * i);
                initial[i] = ch >= 128 ? '?' : (char)ch;
            }
        }
    }
    char result[TEXT_SIZE] = {};
    // An empty confirmation counts as a cancel: the game keeps its initial text.
    SwkbdEntry entry = g_entry.load(std::memory_order_acquire);
    bool entered = entry && entry(initial, max_len, result, TEXT_SIZE) == 1 && result[0];
    if (!entered) memcpy(result, initial, sizeof result);
    rt_log("[swkbd] name entry (max %d, initial \"%s\"): %s \"%s\"\n", max_len, initial,
           entered ? "entered" : "cancelled", result);
    if (out_rec) {
        u64 buf = rd<u64>(out_rec), size = rd<u64>(out_rec + 8);
        if (buf && size && kernel_guest_range(buf, size)) {
            memset(reinterpret_cast<void*>(buf), 0, size);
            size_t n = strnlen(result, sizeof result);
            if (n > size - 1) n = size - 1;
            memcpy(reinterpret_cast<void*>(buf), result, n);
        }
    }
    cpu->x[0] = 0;
    return 0;
}

}  // namespace

void swkbd_set_entry(SwkbdEntry entry) { g_entry.store(entry, std::memory_order_release); }

HLE_IMPL("_ZN2nn5swkbd12ShowKeyboardEPNS0_6StringERKNS0_15ShowKeyboardArgE", swkbd_show);
