// NVN entry-point lookup: the game asks for every NVN function by name and gets an HLE stub
// address; a call through it reaches the registered NVN implementation, or the logging
// unimplemented handler for an entry nobody implements.
#include "guest/hle/hle.h"

namespace {
void answer(GuestCpu* cpu, u64 name_addr) {
    const char* name = reinterpret_cast<const char*>(name_addr);
    cpu->x[0] = (!name || !*name) ? 0 : hle_register(name, hle_lookup_impl(name));
}
}  // namespace

int nvn_bootstrap_loader(GuestCpu* cpu) {
    answer(cpu, cpu->x[0]);
    return 0;
}

int nvn_device_get_proc_address(GuestCpu* cpu) {
    answer(cpu, cpu->x[1]);
    return 0;
}

HLE_IMPL("nvnBootstrapLoader", nvn_bootstrap_loader);
HLE_IMPL("nvnDeviceGetProcAddress", nvn_device_get_proc_address);
