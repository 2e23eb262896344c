// Time units of the frame code (plat_now_ns nanoseconds).
#pragma once
#include "plat/types.h"

constexpr u64 NS_PER_MS = 1000000;
constexpr u64 NS_PER_S = 1000000000;
