// SEAM: the texture cache's guest sync is being built separately. Until it exists, this weak
// stand-in keeps the NVN objects whole: CPU writes need no note. The owner's definition replaces
// it at link time; this file then goes.
#include <atomic>

#include "runtime/log.h"
#include "runtime/nvn/objects.h"
#include "runtime/nvn/seams.h"

#define LOG_AREA "[nvn] "
#define ZV_SEAM __attribute__((weak))

ZV_SEAM void backend_pool_written(u64, u64) {}
