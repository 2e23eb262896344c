// The measurements the pacer reads unless it was handed others.
#include <atomic>

#include "frame/pace.h"

namespace {

std::atomic<const FrameSources*> g_default_sources{nullptr};

}  // namespace

const FrameSources* pace_sources_default() { return g_default_sources.load(std::memory_order_acquire); }

void pace_set_default_sources(const FrameSources* s) { g_default_sources.store(s, std::memory_order_release); }
