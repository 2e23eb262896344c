// Whether sample data the game names lies in guest memory. A file of its own so that the mixer's
// fuzz target, which runs on host buffers, can give its own answer.
#include "media/audio.h"
#include "guest/kernel/kernel.h"
#include "plat/log.h"

#define LOG_AREA "[audren] "

bool audio_data_ok(u64 addr, u64 size) {
    if (kernel_guest_range(addr, size)) return true;
    RT_LOG_CAPPED(1, LOG_AREA "sample data %llx (%llx bytes) lies outside guest memory: played as silence\n",
                  (unsigned long long)addr, (unsigned long long)size);
    return false;
}
