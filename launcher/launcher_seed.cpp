#include <atomic>

#include "launcher/launcher.h"

namespace {

// Written by whoever calls launcher_play_seed, on any thread; taken by the launcher's frames.
std::atomic<bool> g_play_req{false};

}  // namespace

extern "C" {
int g_start_screen = 0;
}

extern "C" void launcher_play_seed() { g_play_req.store(true, std::memory_order_release); }

bool launcher_take_play_seed() { return g_play_req.exchange(false, std::memory_order_acq_rel); }
