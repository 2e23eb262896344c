// The game library's own header, shipped beside the program, against the runtime: read here as
// C++ next to the runtime's headers, so any declaration that differs from the runtime's does not
// compile; and every function and variable it names is exported by the program, since the game
// library binds to them when it is loaded.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "guest/guest.h"
#include "guest/kernel/kernel.h"

extern "C" {
#include "guest/code/gamelib.h"
}

namespace {

TEST(GamelibHeader, EveryNameItDeclaresIsExported) {
    const char* const names[] = {
        "rt_dispatch", "rt_svc",     "rt_udf",     "rt_brk",     "rt_eh_resume", "rt_eh_lost",  "rt_hook",
        "hle_memcpy",  "hle_memmove", "hle_memset", "hle_memcmp", "hle_bcmp",     "hle_strlen",  "hle_strcmp",
        "hle_strncmp", "hle_memchr", "g_fnprof",   "fnprof_hit",
    };
    for (const char* n : names) EXPECT_NE(dlsym(RTLD_DEFAULT, n), nullptr) << n;
    // The names above are the header's: taking their addresses here fails to compile when one is
    // missing from it.
    const void* declared[] = {
        (void*)&rt_dispatch, (void*)&rt_svc,     (void*)&rt_udf,      (void*)&rt_brk,     (void*)&rt_eh_resume,
        (void*)&rt_eh_lost,  (void*)&rt_hook,    (void*)&hle_memcpy,  (void*)&hle_memmove, (void*)&hle_memset,
        (void*)&hle_memcmp,  (void*)&hle_bcmp,   (void*)&hle_strlen,  (void*)&hle_strcmp, (void*)&hle_strncmp,
        (void*)&hle_memchr,  (void*)&g_fnprof,   (void*)&fnprof_hit,
    };
    static_assert(sizeof declared / sizeof declared[0] == sizeof names / sizeof names[0]);
    for (size_t i = 0; i < sizeof names / sizeof names[0]; i++)
        EXPECT_EQ(declared[i], dlsym(RTLD_DEFAULT, names[i])) << names[i];
}

}  // namespace
