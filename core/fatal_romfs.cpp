// The game-file statistics the crash explanation reads; the romfs code fills them in.
#include "core/fatal.h"

i32 rt_romfs_files = -1;
i32 rt_romfs_missing = 0;
u64 rt_romfs_bytes = 0;
u64 rt_romfs_expected_bytes = 0;
