// The NVN window: the game's set of swap textures, handed out in turn without ever blocking; each
// presented texture goes to the present path, which draws it into the program's own window.
#include <algorithm>
#include <cstdlib>

#include "guest/hle/hle.h"
#include "plat/log.h"
#include "nvn/backend.h"
#include "nvn/nvn.h"
#include "nvn/objects.h"
#include "nvn/seams.h"

// Handlers take their arguments from the guest registers in cpu->x and put any answer in x[0]. The
// builder calls edit a WindowBuilder in guest memory; nvnWindowInitialize copies its settings into
// an NvnWindow record and stores that record's address in the game's window object, where later
// window and queue calls look it up. Acquiring hands out next_index from the record, and
// presenting turns an index back into a texture through the copied pointer array. Builder changes
// made after initialization therefore do not reach the window.
#define LOG_AREA "[nvn] "

namespace {

// The program's fields in the game's window builder.
struct WindowBuilder {
    u64 device;
    u64 native_window;
    i32 texture_count;
    u32 pad;
    u64 textures;  // the game's array of texture-object pointers
    i32 present_interval;
    i32 active_count;
};
// The struct is laid directly over guest memory, so its size must not drift: 8 + 8 + 4 + 4 + 8 + 4
// + 4 = 40 bytes, with pad keeping textures at offset 24.
static_assert(sizeof(WindowBuilder) == 40);

constexpr i32 PRESENT_INTERVAL_DEFAULT = 1;

// -1 until the environment has been read, then 0 or 1.
int s_log_interval = -1;

WindowBuilder* window_builder(GuestCpu* cpu, const char* call) {
    return nvn_guest_obj<WindowBuilder>(cpu->x[0], call);
}
// The result can be null, so callers test it before touching a field.
NvnWindow* window_of(u64 object, const char* call) {
    return reinterpret_cast<NvnWindow*>(nvn_object_record(object, call));
}

// ---- Window builder ---------------------------------------------------------------------------------

int hle_nvnWindowBuilderSetDefaults(GuestCpu* cpu) {
    WindowBuilder* b = window_builder(cpu, "nvnWindowBuilderSetDefaults");
    // The device is saved across the wipe, which zeroes everything else. Setters called earlier
    // lose their values, and active_count becomes 0, which nvnWindowInitialize reads as "all
    // textures".
    u64 device = b->device;
    *b = WindowBuilder{};
    b->device = device;
    b->present_interval = PRESENT_INTERVAL_DEFAULT;
    return 0;
}
int hle_nvnWindowBuilderSetDevice(GuestCpu* cpu) {
    window_builder(cpu, "nvnWindowBuilderSetDevice")->device = cpu->x[1];
    return 0;
}
int hle_nvnWindowBuilderSetNativeWindow(GuestCpu* cpu) {
    window_builder(cpu, "nvnWindowBuilderSetNativeWindow")->native_window = cpu->x[1];
    return 0;
}
int hle_nvnWindowBuilderSetTextures(GuestCpu* cpu) {
    WindowBuilder* b = window_builder(cpu, "nvnWindowBuilderSetTextures");
    // Stored unchecked; nvnWindowInitialize clamps it. Only the array's address is kept, so the
    // array must stay readable until then.
    b->texture_count = (i32)cpu->x[1];
    b->textures = cpu->x[2];
    return 0;
}
int hle_nvnWindowBuilderSetPresentInterval(GuestCpu* cpu) {
    window_builder(cpu, "nvnWindowBuilderSetPresentInterval")->present_interval = (i32)cpu->x[1];
    return 0;
}
int hle_nvnWindowBuilderSetNumActiveTextures(GuestCpu* cpu) {
    window_builder(cpu, "nvnWindowBuilderSetNumActiveTextures")->active_count = (i32)cpu->x[1];
    return 0;
}
int hle_nvnWindowBuilderGetDevice(GuestCpu* cpu) {
    cpu->x[0] = window_builder(cpu, "nvnWindowBuilderGetDevice")->device;
    return 0;
}
int hle_nvnWindowBuilderGetNativeWindow(GuestCpu* cpu) {
    cpu->x[0] = window_builder(cpu, "nvnWindowBuilderGetNativeWindow")->native_window;
    return 0;
}
int hle_nvnWindowBuilderGetNumTextures(GuestCpu* cpu) {
    // Going through i64 sign-extends, so a stored -1 fills the whole register with ones.
    cpu->x[0] = (u64)(i64)window_builder(cpu, "nvnWindowBuilderGetNumTextures")->texture_count;
    return 0;
}
int hle_nvnWindowBuilderGetPresentInterval(GuestCpu* cpu) {
    cpu->x[0] = (u64)(i64)window_builder(cpu, "nvnWindowBuilderGetPresentInterval")->present_interval;
    return 0;
}
int hle_nvnWindowBuilderGetNumActiveTextures(GuestCpu* cpu) {
    cpu->x[0] = (u64)(i64)window_builder(cpu, "nvnWindowBuilderGetNumActiveTextures")->active_count;
    return 0;
}
int hle_nvnWindowBuilderGetTexture(GuestCpu* cpu) {
    const WindowBuilder* b = window_builder(cpu, "nvnWindowBuilderGetTexture");
    i32 i = (i32)cpu->x[1];
    // An index out of range or a missing array answers 0 instead of reading guest memory.
    if (i < 0 || i >= b->texture_count || !b->textures) {
        cpu->x[0] = 0;
        return 0;
    }
    cpu->x[0] = *nvn_guest_obj<u64>(b->textures + 8 * (u64)i, "nvnWindowBuilderGetTexture");
    return 0;
}

// ---- Window -----------------------------------------------------------------------------------------

int hle_nvnWindowInitialize(GuestCpu* cpu) {
    u64* object = nvn_guest_obj<u64>(cpu->x[0], "nvnWindowInitialize");
    const WindowBuilder* b = nvn_guest_obj<WindowBuilder>(cpu->x[1], "nvnWindowInitialize");
    NvnWindow* w = static_cast<NvnWindow*>(nvn_alloc_record(sizeof(NvnWindow), "a window"));
    // A negative count becomes 0 and a large one stops at the limit, which bounds the copy below.
    w->texture_count = std::clamp(b->texture_count, 0, (i32)NVN_WINDOW_MAX_TEXTURES);
    if (w->texture_count) {
        // The whole pointer array is checked before it is copied; with no textures, its address is
        // never looked at.
        nvn_guest_check(b->textures, 8 * (u64)w->texture_count, "nvnWindowInitialize");
        memcpy(w->textures, reinterpret_cast<const void*>(b->textures), 8 * (size_t)w->texture_count);
    }
    w->present_interval = b->present_interval;
    // With 3 textures, an active count of 0 becomes 3, while 2 stays 2 and limits acquiring to
    // indices 0 and 1.
    w->active_count = b->active_count ? b->active_count : w->texture_count;
    *object = reinterpret_cast<u64>(w);
    rt_log(LOG_AREA "window with %d textures\n", w->texture_count);
    cpu->x[0] = 1;
    return 0;
}

// Generates a getter that answers 0 when the window has no record; the entry name doubles as the
// call name passed to the lookup.
#define WIN_GET(entry, field)                                                  \
    int hle_##entry(GuestCpu* cpu) {                                           \
        const NvnWindow* w = window_of(cpu->x[0], #entry);                     \
        cpu->x[0] = w ? (u64)(i64)w->field : 0;                                \
        return 0;                                                              \
    }
WIN_GET(nvnWindowGetNumTextures, texture_count)
WIN_GET(nvnWindowGetNumActiveTextures, active_count)
WIN_GET(nvnWindowGetPresentInterval, present_interval)

int hle_nvnWindowSetNumActiveTextures(GuestCpu* cpu) {
    NvnWindow* w = window_of(cpu->x[0], "nvnWindowSetNumActiveTextures");
    if (w) w->active_count = (i32)cpu->x[1];
    return 0;
}
int hle_nvnWindowSetPresentInterval(GuestCpu* cpu) {
    NvnWindow* w = window_of(cpu->x[0], "nvnWindowSetPresentInterval");
    if (!w) return 0;
    i32 interval = (i32)cpu->x[1];
    // Looked up on the first call only; any value turns it on, even "0".
    if (s_log_interval < 0) s_log_interval = getenv("YQVUZURA_LOG_INTERVAL") != nullptr;
    // Only a change is logged, so a game that sets the same interval repeatedly adds no lines.
    // This must come before the store, which overwrites the old value.
    if (s_log_interval && interval != w->present_interval)
        rt_log(LOG_AREA "present interval %d -> %d\n", w->present_interval, interval);
    w->present_interval = interval;
    return 0;
}
int hle_nvnWindowSetCrop(GuestCpu* cpu) {
    NvnWindow* w = window_of(cpu->x[0], "nvnWindowSetCrop");
    if (w)
        for (int i = 0; i < 4; i++) w->crop[i] = (i32)cpu->x[1 + i];
    return 0;
}
int hle_nvnWindowGetCrop(GuestCpu* cpu) {
    const NvnWindow* w = window_of(cpu->x[0], "nvnWindowGetCrop");
    // The destination is checked even when there is no record; in that case its contents are left
    // as they were.
    nvn_guest_check(cpu->x[1], sizeof w->crop, "nvnWindowGetCrop");
    if (w) memcpy(reinterpret_cast<void*>(cpu->x[1]), w->crop, sizeof w->crop);
    return 0;
}

// Hands out the next index and steps it; never waits.
void acquire_step(NvnWindow* w, u64 index_out, const char* call) {
    // Without a record the game still receives a defined index, 0.
    nvn_put<i32>(index_out, w ? w->next_index : 0, call);
    // An active count of 3 gives 0, 1, 2, 0 and so on. The lower bound of 1 prevents a division by
    // zero when the game has set the count to 0, and the index then stays at 0.
    if (w) w->next_index = (w->next_index + 1) % std::max(w->active_count, 1);
}

int hle_nvnWindowAcquireTexture(GuestCpu* cpu) {
    NvnWindow* w = window_of(cpu->x[0], "nvnWindowAcquireTexture");
    // Already signalled: nothing waits for the acquire itself.
    if (cpu->x[1]) __atomic_store_n(&nvn_sync_of(cpu->x[1])->state, 1u, __ATOMIC_RELEASE);
    acquire_step(w, cpu->x[2], "nvnWindowAcquireTexture");
    cpu->x[0] = 0;
    return 0;
}
int hle_nvnQueueAcquireTexture(GuestCpu* cpu) {
    // Here x[0] is not used: the window comes second and the index address third.
    acquire_step(window_of(cpu->x[1], "nvnQueueAcquireTexture"), cpu->x[2], "nvnQueueAcquireTexture");
    cpu->x[0] = 0;
    return 0;
}
int hle_nvnQueuePresentTexture(GuestCpu* cpu) {
    const NvnWindow* w = window_of(cpu->x[1], "nvnQueuePresentTexture");
    i32 i = (i32)cpu->x[2];
    // Checked against all copied textures, not the active count; a bad index or a missing record
    // drops the present silently.
    if (!w || i < 0 || i >= w->texture_count) return 0;
    // The array holds the game's texture objects, so the record is looked up at each present
    // rather than stored at initialization.
    nvn_backend().present(reinterpret_cast<NvnTexture*>(nvn_object_record(w->textures[i], "nvnQueuePresentTexture")));
    return 0;
}

}  // namespace

HLE_IMPL("nvnWindowBuilderSetDefaults", hle_nvnWindowBuilderSetDefaults);
HLE_IMPL("nvnWindowBuilderSetDevice", hle_nvnWindowBuilderSetDevice);
HLE_IMPL("nvnWindowBuilderSetNativeWindow", hle_nvnWindowBuilderSetNativeWindow);
HLE_IMPL("nvnWindowBuilderSetTextures", hle_nvnWindowBuilderSetTextures);
HLE_IMPL("nvnWindowBuilderSetPresentInterval", hle_nvnWindowBuilderSetPresentInterval);
HLE_IMPL("nvnWindowBuilderSetNumActiveTextures", hle_nvnWindowBuilderSetNumActiveTextures);
HLE_IMPL("nvnWindowBuilderGetDevice", hle_nvnWindowBuilderGetDevice);
HLE_IMPL("nvnWindowBuilderGetNativeWindow", hle_nvnWindowBuilderGetNativeWindow);
HLE_IMPL("nvnWindowBuilderGetNumTextures", hle_nvnWindowBuilderGetNumTextures);
HLE_IMPL("nvnWindowBuilderGetPresentInterval", hle_nvnWindowBuilderGetPresentInterval);
HLE_IMPL("nvnWindowBuilderGetNumActiveTextures", hle_nvnWindowBuilderGetNumActiveTextures);
HLE_IMPL("nvnWindowBuilderGetTexture", hle_nvnWindowBuilderGetTexture);
HLE_IMPL("nvnWindowInitialize", hle_nvnWindowInitialize);
HLE_IMPL("nvnWindowFinalize", nvn_nothing);
HLE_IMPL("nvnWindowSetDebugLabel", nvn_nothing);
HLE_IMPL("nvnWindowGetNativeWindow", nvn_answer_zero);
HLE_IMPL("nvnWindowGetNumTextures", hle_nvnWindowGetNumTextures);
HLE_IMPL("nvnWindowGetNumActiveTextures", hle_nvnWindowGetNumActiveTextures);
HLE_IMPL("nvnWindowGetPresentInterval", hle_nvnWindowGetPresentInterval);
HLE_IMPL("nvnWindowSetNumActiveTextures", hle_nvnWindowSetNumActiveTextures);
HLE_IMPL("nvnWindowSetPresentInterval", hle_nvnWindowSetPresentInterval);
HLE_IMPL("nvnWindowSetCrop", hle_nvnWindowSetCrop);
HLE_IMPL("nvnWindowGetCrop", hle_nvnWindowGetCrop);
HLE_IMPL("nvnWindowAcquireTexture", hle_nvnWindowAcquireTexture);
HLE_IMPL("nvnQueueAcquireTexture", hle_nvnQueueAcquireTexture);
HLE_IMPL("nvnQueuePresentTexture", hle_nvnQueuePresentTexture);
