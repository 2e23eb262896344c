// Patched hook sites of the game's code.
#include "guest/guest.h"
#include "plat/log.h"

#define LOG_AREA "[hook] "

extern "C" int rt_hook(GuestCpu*, u64 site) {
    rt_log(LOG_AREA "no hook handles site %llx: running its own instruction\n", (unsigned long long)site);
    return 0;
}
