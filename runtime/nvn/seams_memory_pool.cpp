// SEAM: NVN memory pools are being built separately. Until they exist, this stand-in answers the
// few pool calls a game needs to hand command memory and event storage to the front end: the
// builder keeps {device, flags, storage, size}, and a pool's host record starts with its storage
// address, as the real record will. This file goes when the pools arrive.
#include <cstdlib>

#include "runtime/fatal.h"
#include "runtime/hle.h"
#include "runtime/nvn/cmdbuf.h"

namespace {

struct PoolBuilder {
    u64 device;
    u32 flags;
    u32 pad;
    u64 storage;
    u64 size;
};
struct PoolRecord {
    u64 storage;
    u64 size;
    u32 flags;
};
constexpr u32 POOL_DEFAULT_FLAGS = 9;

PoolBuilder* builder_of(u64 addr, const char* call) {
    nvn_guest_check(addr, sizeof(PoolBuilder), call);
    return reinterpret_cast<PoolBuilder*>(addr);
}

int hle_nvnMemoryPoolBuilderSetDefaults(GuestCpu* cpu) {
    *builder_of(cpu->x[0], "nvnMemoryPoolBuilderSetDefaults") = PoolBuilder{0, POOL_DEFAULT_FLAGS, 0, 0, 0};
    return 0;
}
int hle_nvnMemoryPoolBuilderSetStorage(GuestCpu* cpu) {
    PoolBuilder* b = builder_of(cpu->x[0], "nvnMemoryPoolBuilderSetStorage");
    b->storage = cpu->x[1];
    b->size = cpu->x[2];
    return 0;
}
int hle_nvnMemoryPoolInitialize(GuestCpu* cpu) {
    nvn_guest_check(cpu->x[0], 8, "nvnMemoryPoolInitialize");
    PoolBuilder* b = builder_of(cpu->x[1], "nvnMemoryPoolInitialize");
    PoolRecord* p = static_cast<PoolRecord*>(calloc(1, sizeof(PoolRecord)));
    if (!p) {
        rt_fatal_msg("nvn: out of host memory for a memory pool");
        rt_fatal_trace();
    }
    *p = PoolRecord{b->storage, b->size, b->flags};
    *reinterpret_cast<u64*>(cpu->x[0]) = reinterpret_cast<u64>(p);
    cpu->x[0] = 1;
    return 0;
}
int hle_nvnMemoryPoolGetBufferAddress(GuestCpu* cpu) {
    u64 p = nvn_object_record(cpu->x[0], "nvnMemoryPoolGetBufferAddress");
    cpu->x[0] = p ? reinterpret_cast<const PoolRecord*>(p)->storage : 0;
    return 0;
}
int hle_nvnMemoryPoolFinalize(GuestCpu* cpu) {
    nvn_guest_check(cpu->x[0], 8, "nvnMemoryPoolFinalize");
    free(reinterpret_cast<PoolRecord*>(*reinterpret_cast<u64*>(cpu->x[0])));
    *reinterpret_cast<u64*>(cpu->x[0]) = 0;
    return 0;
}

}  // namespace

HLE_IMPL("nvnMemoryPoolBuilderSetDefaults", hle_nvnMemoryPoolBuilderSetDefaults);
HLE_IMPL("nvnMemoryPoolBuilderSetStorage", hle_nvnMemoryPoolBuilderSetStorage);
HLE_IMPL("nvnMemoryPoolInitialize", hle_nvnMemoryPoolInitialize);
HLE_IMPL("nvnMemoryPoolGetBufferAddress", hle_nvnMemoryPoolGetBufferAddress);
HLE_IMPL("nvnMemoryPoolFinalize", hle_nvnMemoryPoolFinalize);
