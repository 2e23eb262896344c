// The NVN device and queue: the device starts the renderer's process-wide duties once and answers
// its queries from fixed values; the queue hands submitted command lists to the render queue (or
// runs them in place when there is no render thread) and places fences.
#include <atomic>
#include <cstring>

#include "guest/fs/fs_service.h"
#include "guest/hle/hle.h"
#include "plat/log.h"
#include "nvn/backend.h"
#include "nvn/cmdbuf.h"
#include "nvn/nvn.h"
#include "nvn/objects.h"
#include "nvn/seams.h"
#include "plat/plat.h"

// Answers the game's device and queue calls. Device queries come from a fixed table, simple
// arithmetic or two stored modes, and the backend is started by the first initialization. The
// queue builder is plain data in the game's own memory, which the setters and getters read and
// write in place. Submitted lists go to the render thread if there is one and otherwise run on the
// calling thread; fences and the finish call make the same choice so that they stay in order with
// the lists. The table at the end binds NVN names to handlers, several names sharing one.
#define LOG_AREA "[nvn] "

// Running totals for the calling thread. Being thread-local, they need no locking, but a thread
// sees just its own time.
__thread u64 g_submit_ns;
__thread u64 g_gpu_wait_ns;

namespace {

// Atomic because the game sets these modes through calls while other threads may read them through
// the accessors below.
std::atomic<u32> g_window_origin{0};
std::atomic<u32> g_depth_mode{0};
// Stays set for the life of the process; nvn_device_reset leaves it alone, so a reset does not
// start the backend a second time.
std::atomic<bool> g_device_started{false};

// What the game receives for each device-information number 0..94.
const i32 k_device_integers[95] = {
    53, 207, 14, 65536, 256, 8, 16, 4, 16, 32,                        // 0..9
    16, 4, 4, 4, 16, 32, 32, 256, 256, 4,                             // 10..19
    8, 65536, 4096, 256, 256, 4096, 131072, 16, 1536, 1024,           // 20..29
    64, 1536, 2147483647, 65535, 65535, 8, 1048576, 4096, 16, 65536,  // 30..39
    1, 1, 1, 262144, 15, 2048, 1, 5, 1, 15,                           // 40..49
    256, 1, 0, 0, 0, 256, 1, 4096, 1, 1,                              // 50..59
    1, 1, 1, 1, 1, 0, 0, 0, 0, 0,                                     // 60..69
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                                     // 70..79
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                                     // 80..89
    0, 0, 0, 0, 16384,                                                // 90..94
};

// GPU timestamps tick at 19.2 MHz: 625 / 384 ns a tick.
constexpr u64 GPU_TICK_NS_NUM = 625, GPU_TICK_NS_DEN = 384;
// A combined handle is 32 bits wide: the texture id in the low 20 bits and the sampler id in the
// 12 above, so sampler ids run up to 4095.
constexpr u32 HANDLE_ID_BITS = 20;
constexpr u32 HANDLE_ID_MASK = (1u << HANDLE_ID_BITS) - 1;

// The upper half of an x register is unspecified for a 32-bit argument under the ARM64 calling
// convention, so it is dropped here.
u32 arg32(const GuestCpu* cpu, int i) { return (u32)cpu->x[i]; }

// A 32-bit answer written through a pointer the game handed in.
void put_result32(u64 where, u32 v, const char* call) {
    // The address is checked before the write, and memcpy puts no alignment demand on the game's
    // pointer.
    nvn_guest_check(where, 4, call);
    memcpy(reinterpret_cast<void*>(where), &v, 4);
}

// ---- Device -----------------------------------------------------------------------------------------

int hle_nvnDeviceBuilderSetDefaults(GuestCpu* cpu) {
    // The flags are the first four bytes of the device builder, and are the one part of it used by
    // these three handlers.
    put_result32(cpu->x[0], 0, "nvnDeviceBuilderSetDefaults");
    return 0;
}
int hle_nvnDeviceBuilderSetFlags(GuestCpu* cpu) {
    put_result32(cpu->x[0], arg32(cpu, 1), "nvnDeviceBuilderSetFlags");
    return 0;
}
int hle_nvnDeviceBuilderGetFlags(GuestCpu* cpu) {
    nvn_guest_check(cpu->x[0], 4, "nvnDeviceBuilderGetFlags");
    // x0 is both the builder's address and the result register, so the value is read before the
    // register is overwritten.
    cpu->x[0] = *reinterpret_cast<const u32*>(cpu->x[0]);
    return 0;
}

int hle_nvnDeviceInitialize(GuestCpu* cpu) {
    // exchange returns the previous value, so a single caller sees false and does the start-up
    // even if two threads arrive together. Later calls just log and report success.
    if (!g_device_started.exchange(true)) {
        rq_hang_watch_start();
        nvn_backend().init();
        nvn_backend().shader_prep_boot(g_romfs_dir);
    }
    rt_log(LOG_AREA "device initialized\n");
    cpu->x[0] = 1;
    return 0;
}

int hle_nvnDeviceGetInteger(GuestCpu* cpu) {
    u32 which = arg32(cpu, 1);
    // The number is compared as unsigned, so a negative request becomes a large one and gets 0
    // like other unknown numbers. Number 94 gives 16384 and 95 gives 0.
    i32 v = which < sizeof k_device_integers / sizeof k_device_integers[0] ? k_device_integers[which] : 0;
    put_result32(cpu->x[2], (u32)v, "nvnDeviceGetInteger");
    return 0;
}

int hle_nvnDeviceGetCurrentTimestampInNanoseconds(GuestCpu* cpu) {
    cpu->x[0] = plat_now_ns();
    return 0;
}

// x1: counter data {u64 counter, u64 timestamp in GPU ticks}.
int hle_nvnDeviceGetTimestampInNanoseconds(GuestCpu* cpu) {
    nvn_guest_check(cpu->x[1], 16, "nvnDeviceGetTimestampInNanoseconds");
    // The timestamp is the second 8-byte word; the counter before it is skipped, though the check
    // covers both.
    u64 ticks = reinterpret_cast<const u64*>(cpu->x[1])[1];
    // Multiplying first keeps the precision, and 128 bits keep the product from overflowing for
    // large tick counts. 384 ticks give 625 ns and 1000 ticks give 1627, rounded down.
    cpu->x[0] = (u64)((unsigned __int128)ticks * GPU_TICK_NS_NUM / GPU_TICK_NS_DEN);
    return 0;
}

int hle_nvnDeviceGetTextureHandle(GuestCpu* cpu) {
    // Texture 5 with sampler 3 gives 0x300005. The mask keeps an oversized texture id out of the
    // sampler bits, and the 32-bit cast drops sampler bits beyond the twelfth.
    cpu->x[0] = (arg32(cpu, 1) & HANDLE_ID_MASK) | (u32)(arg32(cpu, 2) << HANDLE_ID_BITS);
    return 0;
}
int hle_nvnDeviceGetIdHandle(GuestCpu* cpu) {
    // Used for texel-fetch, image and separate texture handles, which carry no sampler, so the
    // upper 12 bits are zero.
    cpu->x[0] = arg32(cpu, 1) & HANDLE_ID_MASK;
    return 0;
}
int hle_nvnDeviceGetSeparateSamplerHandle(GuestCpu* cpu) {
    // The other half of a separate pair: sampler 3 gives 0x300000, which combined by OR with
    // texture handle 5 equals the combined handle 0x300005.
    cpu->x[0] = (u32)(arg32(cpu, 1) << HANDLE_ID_BITS);
    return 0;
}

int hle_nvnDeviceSetWindowOriginMode(GuestCpu* cpu) {
    // The value is stored as given, without a range check, and returned unchanged by the getter
    // and by nvn_window_origin.
    g_window_origin = arg32(cpu, 1);
    rt_log(LOG_AREA "window origin mode %u\n", arg32(cpu, 1));
    return 0;
}
int hle_nvnDeviceGetWindowOriginMode(GuestCpu* cpu) {
    cpu->x[0] = g_window_origin;
    return 0;
}
int hle_nvnDeviceSetDepthMode(GuestCpu* cpu) {
    g_depth_mode = arg32(cpu, 1);
    rt_log(LOG_AREA "depth mode %u\n", arg32(cpu, 1));
    return 0;
}
int hle_nvnDeviceGetDepthMode(GuestCpu* cpu) {
    cpu->x[0] = g_depth_mode;
    return 0;
}


// ---- Queue builder: the program's fields in the game's 48-byte builder object -------------------------

struct QueueBuilder {
    // This structure is laid directly over guest memory, so field order and sizes fix the offsets:
    // the four 32-bit fields put queue_memory at byte 24 and flush_threshold at 40.
    u64 device;
    u32 flags;
    u32 command_memory_size;
    u32 compute_memory_size;
    u32 control_memory_size;
    u64 queue_memory;
    u64 queue_memory_size;
    u32 flush_threshold;
    u32 priority;
};
// The defaults call writes the whole structure, so a larger one would run past the end of the
// game's object.
static_assert(sizeof(QueueBuilder) == 48);

// A fixed answer that does not depend on the memory sizes set in the builder.
constexpr u64 QUEUE_MEMORY_SIZE_ANSWER = 65536;

QueueBuilder* queue_builder(const GuestCpu* cpu, const char* call) {
    // The full 48 bytes are checked at once, so the field accessors built on this function need no
    // check of their own.
    nvn_guest_check(cpu->x[0], sizeof(QueueBuilder), call);
    return reinterpret_cast<QueueBuilder*>(cpu->x[0]);
}

// The initializer is positional: command memory 65536, compute 262144, control 16384, flush
// threshold 32768, priority 1, the rest zero. Reordering the fields means reordering these values.
int hle_nvnQueueBuilderSetDefaults(GuestCpu* cpu) {
    QueueBuilder* b = queue_builder(cpu, "nvnQueueBuilderSetDefaults");
    *b = QueueBuilder{0, 0, 65536, 262144, 16384, 0, 0, 32768, 1};
    return 0;
}

#define QB_SET(entry, field, type) NVN_FIELD_SET(entry, queue_builder, field, type)
#define QB_GET(entry, field) NVN_FIELD_GET(entry, queue_builder, field)
// For getters that return their value through a pointer in x1 and a success flag in x0. The
// builder is read before x0 is overwritten, since x0 holds its address. QB_GET has no such output
// pointer.
#define QB_GET_OUT(entry, field)                                            \
    int hle_##entry(GuestCpu* cpu) {                                        \
        put_result32(cpu->x[1], queue_builder(cpu, #entry)->field, #entry); \
        cpu->x[0] = 1;                                                      \
        return 0;                                                           \
    }

// Each line generates a handler but does not register it; a new accessor also needs a row in the
// table below.
QB_SET(nvnQueueBuilderSetDevice, device, u64)
QB_SET(nvnQueueBuilderSetFlags, flags, u32)
QB_SET(nvnQueueBuilderSetCommandMemorySize, command_memory_size, u32)
QB_SET(nvnQueueBuilderSetComputeMemorySize, compute_memory_size, u32)
QB_SET(nvnQueueBuilderSetControlMemorySize, control_memory_size, u32)
QB_SET(nvnQueueBuilderSetCommandFlushThreshold, flush_threshold, u32)
QB_SET(nvnQueueBuilderSetQueuePriority, priority, u32)
QB_GET(nvnQueueBuilderGetDevice, device)
QB_GET(nvnQueueBuilderGetFlags, flags)
QB_GET(nvnQueueBuilderGetQueuePriority, priority)
QB_GET(nvnQueueBuilderGetQueueMemorySize, queue_memory_size)
QB_GET(nvnQueueBuilderGetMemory, queue_memory)
QB_GET_OUT(nvnQueueBuilderGetCommandMemorySize, command_memory_size)
QB_GET_OUT(nvnQueueBuilderGetComputeMemorySize, compute_memory_size)
QB_GET_OUT(nvnQueueBuilderGetControlMemorySize, control_memory_size)
QB_GET_OUT(nvnQueueBuilderGetCommandFlushThreshold, flush_threshold)

int hle_nvnQueueBuilderSetQueueMemory(GuestCpu* cpu) {
    QueueBuilder* b = queue_builder(cpu, "nvnQueueBuilderSetQueueMemory");
    b->queue_memory = cpu->x[1];
    b->queue_memory_size = cpu->x[2];
    return 0;
}
int hle_nvnQueueBuilderGetMemorySize(GuestCpu* cpu) {
    // Not to be confused with nvnQueueBuilderGetQueueMemorySize, which returns the size the game
    // stored in the builder.
    cpu->x[0] = QUEUE_MEMORY_SIZE_ANSWER;
    return 0;
}

// ---- Queue ------------------------------------------------------------------------------------------

// x1 count (signed 32-bit: 0 or less submits nothing), x2 the handles.
int hle_nvnQueueSubmitCommands(GuestCpu* cpu) {
    // Read once, so the whole batch takes one path and agrees with the RqDirect object below.
    bool threaded = rq_on();
    u64 t0 = plat_now_ns();
    i32 count = (i32)cpu->x[1];
    u64 handles = cpu->x[2];
    // The guard matters because a negative count, converted to unsigned, would ask for a huge
    // span. Two lists need 16 readable bytes.
    if (count > 0) nvn_guest_check(handles, 8 * (u64)count, "nvnQueueSubmitCommands");
    // Lives until the function returns and so spans the whole loop. It is given true when the
    // lists run on this thread.
    RqDirect direct(!threaded);
    for (i32 i = 0; i < count; i++) {
        NvnCmdHandle list = reinterpret_cast<const u64*>(handles)[i];
        // Lists are handed over one by one in array order, which is the order the game expects
        // them to take effect.
        if (threaded) rq_submit(list);
        else nvn_backend().execute(list);
    }
    // With a render thread this is the cost of queueing; without one it includes executing the
    // lists.
    g_submit_ns += plat_now_ns() - t0;
    return 0;
}

int hle_nvnQueueFinish(GuestCpu*) {
    // Lists still in the render queue have not reached the backend, so they must be drained before
    // the sync or it would not cover them.
    if (rq_on()) rq_drain();
    // Taken after the drain, so the total counts the wait for the GPU and not the time spent
    // emptying the render queue.
    u64 t0 = plat_now_ns();
    // Names the blocking wait for the hang watch; the null call after the sync clears the label
    // again.
    rq_watch("QueueFinish: the GPU", 0);
    nvn_backend().sync();
    rq_watch(nullptr, 0);
    g_gpu_wait_ns += plat_now_ns() - t0;
    return 0;
}

// x1 the sync object; the condition and flags are not used.
int hle_nvnQueueFenceSync(GuestCpu* cpu) {
    // With a render thread the number comes from its queue, since lists submitted earlier may not
    // have reached the backend yet and the backend's own number could fall before them.
    nvn_sync_fence(nvn_sync_of(cpu->x[1]), rq_on() ? rq_fence_seq() : nvn_backend().fence_seq());
    return 0;
}

}  // namespace

u32 nvn_window_origin() { return g_window_origin; }
u32 nvn_depth_mode() { return g_depth_mode; }

void nvn_device_reset() {
    // Both modes return to their initial value of 0. The started flag and the timing totals are
    // not touched.
    g_window_origin = 0;
    g_depth_mode = 0;
}
RT_RESET(nvn_device_reset, RESET_NVN_DEVICE);

HLE_IMPL("nvnDeviceBuilderSetDefaults", hle_nvnDeviceBuilderSetDefaults);
HLE_IMPL("nvnDeviceBuilderSetFlags", hle_nvnDeviceBuilderSetFlags);
HLE_IMPL("nvnDeviceBuilderGetFlags", hle_nvnDeviceBuilderGetFlags);
HLE_IMPL("nvnDeviceInitialize", hle_nvnDeviceInitialize);
HLE_IMPL("nvnDeviceGetInteger", hle_nvnDeviceGetInteger);
HLE_IMPL("nvnDeviceGetCurrentTimestampInNanoseconds", hle_nvnDeviceGetCurrentTimestampInNanoseconds);
HLE_IMPL("nvnDeviceGetTimestampInNanoseconds", hle_nvnDeviceGetTimestampInNanoseconds);
HLE_IMPL("nvnDeviceGetTextureHandle", hle_nvnDeviceGetTextureHandle);
// Three names share one handler because each of these handles is the bare 20-bit id.
HLE_IMPL("nvnDeviceGetTexelFetchHandle", hle_nvnDeviceGetIdHandle);
HLE_IMPL("nvnDeviceGetImageHandle", hle_nvnDeviceGetIdHandle);
HLE_IMPL("nvnDeviceGetSeparateTextureHandle", hle_nvnDeviceGetIdHandle);
HLE_IMPL("nvnDeviceGetSeparateSamplerHandle", hle_nvnDeviceGetSeparateSamplerHandle);
HLE_IMPL("nvnDeviceSetWindowOriginMode", hle_nvnDeviceSetWindowOriginMode);
HLE_IMPL("nvnDeviceGetWindowOriginMode", hle_nvnDeviceGetWindowOriginMode);
HLE_IMPL("nvnDeviceSetDepthMode", hle_nvnDeviceSetDepthMode);
HLE_IMPL("nvnDeviceGetDepthMode", hle_nvnDeviceGetDepthMode);
HLE_IMPL("nvnDeviceRegisterFastClearColor", nvn_answer_one);
HLE_IMPL("nvnDeviceRegisterFastClearColori", nvn_answer_one);
HLE_IMPL("nvnDeviceRegisterFastClearColorui", nvn_answer_one);
HLE_IMPL("nvnDeviceRegisterFastClearDepth", nvn_answer_one);
HLE_IMPL("nvnDeviceGenerateDebugDomainId", nvn_answer_one);
HLE_IMPL("nvnDeviceIsExternalDebuggerAttached", nvn_answer_zero);
HLE_IMPL("nvnDeviceFinalize", nvn_nothing);
HLE_IMPL("nvnDeviceSetDebugLabel", nvn_nothing);
HLE_IMPL("nvnDeviceSetIntermediateShaderCache", nvn_nothing);
HLE_IMPL("nvnDeviceInstallDebugCallback", nvn_nothing);
HLE_IMPL("nvnDeviceApplyDeferredFinalizes", nvn_nothing);
HLE_IMPL("nvnDeviceFinalizeCommandHandle", nvn_nothing);
HLE_IMPL("nvnDeviceWalkDebugDatabase", nvn_nothing);

HLE_IMPL("nvnQueueBuilderSetDefaults", hle_nvnQueueBuilderSetDefaults);
HLE_IMPL("nvnQueueBuilderSetDevice", hle_nvnQueueBuilderSetDevice);
HLE_IMPL("nvnQueueBuilderSetFlags", hle_nvnQueueBuilderSetFlags);
HLE_IMPL("nvnQueueBuilderSetCommandMemorySize", hle_nvnQueueBuilderSetCommandMemorySize);
HLE_IMPL("nvnQueueBuilderSetComputeMemorySize", hle_nvnQueueBuilderSetComputeMemorySize);
HLE_IMPL("nvnQueueBuilderSetControlMemorySize", hle_nvnQueueBuilderSetControlMemorySize);
HLE_IMPL("nvnQueueBuilderSetQueueMemory", hle_nvnQueueBuilderSetQueueMemory);
HLE_IMPL("nvnQueueBuilderSetCommandFlushThreshold", hle_nvnQueueBuilderSetCommandFlushThreshold);
HLE_IMPL("nvnQueueBuilderSetQueuePriority", hle_nvnQueueBuilderSetQueuePriority);
HLE_IMPL("nvnQueueBuilderGetDevice", hle_nvnQueueBuilderGetDevice);
HLE_IMPL("nvnQueueBuilderGetFlags", hle_nvnQueueBuilderGetFlags);
HLE_IMPL("nvnQueueBuilderGetQueuePriority", hle_nvnQueueBuilderGetQueuePriority);
HLE_IMPL("nvnQueueBuilderGetQueueMemorySize", hle_nvnQueueBuilderGetQueueMemorySize);
HLE_IMPL("nvnQueueBuilderGetMemory", hle_nvnQueueBuilderGetMemory);
HLE_IMPL("nvnQueueBuilderGetCommandMemorySize", hle_nvnQueueBuilderGetCommandMemorySize);
HLE_IMPL("nvnQueueBuilderGetComputeMemorySize", hle_nvnQueueBuilderGetComputeMemorySize);
HLE_IMPL("nvnQueueBuilderGetControlMemorySize", hle_nvnQueueBuilderGetControlMemorySize);
HLE_IMPL("nvnQueueBuilderGetCommandFlushThreshold", hle_nvnQueueBuilderGetCommandFlushThreshold);
HLE_IMPL("nvnQueueBuilderGetMemorySize", hle_nvnQueueBuilderGetMemorySize);
HLE_IMPL("nvnQueueInitialize", nvn_answer_one);
HLE_IMPL("nvnQueueGetError", nvn_answer_zero);
HLE_IMPL("nvnQueueGetTotalCommandMemoryUsed", nvn_answer_zero);
HLE_IMPL("nvnQueueGetTotalControlMemoryUsed", nvn_answer_zero);
HLE_IMPL("nvnQueueGetTotalComputeMemoryUsed", nvn_answer_zero);
HLE_IMPL("nvnQueueFinalize", nvn_nothing);
HLE_IMPL("nvnQueueSetDebugLabel", nvn_nothing);
HLE_IMPL("nvnQueueResetMemoryUsageCounts", nvn_nothing);
// Nothing is held back for a flush: nvnQueueSubmitCommands has already passed its lists on by the
// time it returns.
HLE_IMPL("nvnQueueFlush", nvn_nothing);
HLE_IMPL("nvnQueueSubmitCommands", hle_nvnQueueSubmitCommands);
HLE_IMPL("nvnQueueFinish", hle_nvnQueueFinish);
HLE_IMPL("nvnQueueFenceSync", hle_nvnQueueFenceSync);
HLE_IMPL("nvnQueueWaitSync", nvn_answer_one);
