// The guest range of the tests: reserved once per process, since guest addresses are host
// addresses.
#pragma once
#include <gtest/gtest.h>

#include "guest/kernel/kernel.h"
#include "plat/plat.h"

namespace zvt {

// False when something else in the process holds the range.
inline bool guest_range_reserved() {
    static bool ok = plat_reserve_guest(KERNEL_ASLR_BASE, KERNEL_ALIAS_END);
    return ok;
}

inline void reserve_guest() { ASSERT_TRUE(guest_range_reserved()) << "the guest range is taken in this process"; }

}  // namespace zvt
