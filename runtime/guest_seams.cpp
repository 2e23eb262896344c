// SEAM: stand-ins for kernel entry points the guest code needs before the kernel is linked in.
// They are weak, so the kernel's definitions replace them without any change here; delete this
// file once the kernel is part of every program.
#include "runtime/guest.h"

// Without a kernel there is no teardown to unwind into: a branch into a stub simply continues.
extern "C" __attribute__((weak)) void rt_unwind_point() {}
