// The kernel: the console's kernel stood in for inside the host process.
//
// Objects and their handles, guest threads (each one a host thread), the region table of guest
// memory, the alias window the renderer imports, the guest tick counter, the system calls, the
// teardown of guest threads between boots and the hang watch.
//
// One lock, g_klock, guards all kernel state. Outside the kernel it is taken only around
// kernel_signal, and nothing else may be locked while it is held.
#pragma once
#include <pthread.h>

#include <csetjmp>

#include "guest/code/cpu.h"
#include "plat/types.h"

// ---- Result codes (module 1, description << 9) -------------------------------------------------

constexpr u32 KRES_OUT_OF_MEMORY = 0xD001;
constexpr u32 KRES_INVALID_HANDLE = 0xE401;
constexpr u32 KRES_TIMED_OUT = 0xEA01;
constexpr u32 KRES_CANCELLED = 0xEC01;
constexpr u32 KRES_INVALID_ENUM = 0xF001;
constexpr u32 KRES_NOT_FOUND = 0xF201;
constexpr u32 KRES_INVALID_STATE = 0xFA01;

// ---- Guest address map kept by the kernel -------------------------------------------------------

constexpr u64 KERNEL_TLS_BASE = 0x7090000000ull;
constexpr u64 KERNEL_TLS_AREA = 0x100000;  // 2048 blocks
constexpr u64 KERNEL_TLS_BLOCK = 512;      // the first 256 bytes are the IPC message buffer
constexpr u64 KERNEL_HEAP_BASE = 0x7100000000ull;
constexpr u64 KERNEL_HEAP_MAX = 0x100000000ull;
constexpr u64 KERNEL_STACK_BASE = 0x7200000000ull;
constexpr u64 KERNEL_STACK_SIZE = 0x40000000ull;
constexpr u64 KERNEL_ALIAS_BASE = 0x7240000000ull;
constexpr u64 KERNEL_ALIAS_SIZE = 0x400000000ull;
constexpr u64 KERNEL_ALIAS_END = KERNEL_ALIAS_BASE + KERNEL_ALIAS_SIZE;  // 0x7640000000
constexpr u64 KERNEL_ASLR_BASE = 0x7000000000ull;
constexpr u64 KERNEL_ASLR_SIZE = 0x640000000ull;
constexpr u64 KERNEL_ADDRESS_TOP = 0x8000000000ull;
// The guest range: every guest address lies in [KERNEL_GUEST_LO, KERNEL_GUEST_HI); start-up
// reserves it whole.
constexpr u64 KERNEL_GUEST_LO = KERNEL_ASLR_BASE;
constexpr u64 KERNEL_GUEST_HI = KERNEL_ASLR_BASE + KERNEL_ASLR_SIZE;
static_assert(KERNEL_GUEST_HI == KERNEL_ALIAS_END);
// [addr, addr + size) lies in the guest range (overflow-safe).
constexpr bool kernel_guest_range(u64 addr, u64 size) {
    return addr >= KERNEL_GUEST_LO && addr < KERNEL_GUEST_HI && size <= KERNEL_GUEST_HI - addr;
}

constexpr u32 KERNEL_HANDLE_SLOTS = 4096;
constexpr u32 KERNEL_HANDLE_BASE = 0x100;
constexpr u32 KERNEL_CURRENT_THREAD = 0xFFFF8000;  // pseudo-handle of the calling thread
constexpr int KERNEL_MAX_REGIONS = 1024;
constexpr u64 KERNEL_FIRST_THREAD_ID = 80;

// ---- Objects ------------------------------------------------------------------------------------

enum KernelObjectType : i32 {
    KOBJ_THREAD = 1,
    KOBJ_EVENT = 2,
    KOBJ_SESSION = 3,
    KOBJ_SHARED_MEMORY = 4,
    KOBJ_TRANSFER_MEMORY = 5,
};

// The head of every object a handle can name. The count follows the handles made for the object
// and decides nothing. Threads, and the objects only the game's handles of one boot can reach
// (its sessions, the events and transfer memory made for it), are freed by kernel_reset; objects
// a service keeps are never freed, so that the service can give them new handles in the next boot.
struct KernelObject {
    i32 type;
    i32 refs;
};

// Both handles of an event pair name one object. `signalled` shares its offset with a thread's.
struct KernelEvent {
    KernelObject head;
    u8 signalled;
};
static_assert(sizeof(KernelEvent) == 12);

// Defined by the IPC layer (a KernelObject head of type KOBJ_SESSION comes first).
struct KernelSession;

struct KernelSharedMemory;
// Called by MapSharedMemory after the range is zeroed and recorded, so the owner can fill it.
using KernelShmemMap = void (*)(KernelSharedMemory* shm);

// Has no host storage of its own: the game chooses where it lives.
struct KernelSharedMemory {
    KernelObject head;
    u64 size;
    u64 addr;  // 0 until mapped, and again once the game unmaps it; read it through kernel_shmem_lock
    KernelShmemMap map;
    pthread_mutex_t write_lock;  // held by an owner while it writes, and by the unmap
};

struct KernelTransferMemory {
    KernelObject head;
    u64 addr;
    u64 size;
};

enum KernelWaitKind : i32 { KWAIT_NONE = 0, KWAIT_MUTEX = 1, KWAIT_CONDVAR = 2, KWAIT_ARBITER = 3 };

// One guest thread. Fields marked "atomic" are read without g_klock and accessed only through
// __atomic builtins; every other field changes under g_klock or belongs to the thread itself.
struct KernelThread {
    KernelObject head;
    u8 signalled;  // set when the thread ends, so waiting on its handle completes
    GuestCpu cpu;
    pthread_t host;
    u64 entry;
    u64 tls;
    u64 id;
    u32 handle;
    i32 priority;  // atomic
    i32 core;
    u8 cancel_pending;
    u8 in_waitsync;
    u8 is_main;
    i32 wait_kind;
    u64 wait_addr;
    u64 wait_mutex;
    u32 tag;
    u32 wait_result;
    KernelThread* next_wait;  // g_waitlist
    KernelThread* next_sync;  // g_syncwaiters
    pthread_cond_t cond;      // every wake-up of this thread signals it
    jmp_buf unwind;           // where thread_main resumes when the thread is unwound or exits
    u8 start_claimed;  // StartThread was called (a second call starts nothing)
    u8 started;        // its host thread exists and the handle is stored
    u8 exited;
    u8 pause_asked;  // atomic
    u8 in_svc;       // atomic
    u8 parked;
    u8 exit_asked;   // ExitThread: unwind once the call has returned
    u8 joined;       // its host thread has been joined
    u64 svc_pc;
    KernelThread* next;  // g_threads
    u64 wait_since;
    const u32* sync_handles;
    i32 sync_count;
};

struct MemoryRegion {
    u64 addr;
    u64 size;
    u32 state;
    u32 perm;
};

// Memory states (the console's numbering) and permission bits.
enum : u32 {
    KMEM_FREE = 0,
    KMEM_CODE = 3,
    KMEM_CODE_DATA = 4,
    KMEM_NORMAL = 5,
    KMEM_SHARED = 6,
    KMEM_ALIAS = 7,
    KMEM_STACK = 11,
    KMEM_THREAD_LOCAL = 12,
};
enum : u32 { KPERM_R = 1, KPERM_W = 2, KPERM_X = 4 };

// ---- State --------------------------------------------------------------------------------------

extern pthread_mutex_t g_klock;
extern "C" {
extern i32 g_rt_unwind;  // set from the start of a teardown until kernel_reset
extern __thread u64 g_blocked_ns;  // time this thread spent blocked in kernel waits and sleeps
extern u64 g_system_resource_size;  // from "main.npdm", set by the boot
}
extern __thread KernelThread* t_cur;  // null on host threads that run no guest code
extern KernelThread* g_threads;
extern KernelThread* g_main_thread;
extern i32 g_live_threads;
extern MemoryRegion regions[KERNEL_MAX_REGIONS];
extern int nregions;
extern u64 heap_size;

// ---- Objects and handles ------------------------------------------------------------------------

KernelObject* handle_get(u32 handle);
// handle_get restricted to one type; null for anything else.
KernelObject* handle_get_typed(u32 handle, i32 type);
u32 kernel_new_handle(KernelObject* obj);
// Caller holds g_klock.
void kernel_signal(KernelEvent* ev);
// An event the caller keeps: it outlives the boot and is never freed.
KernelEvent* kernel_create_event_pair(u32* writable, u32* readable);
// An event that belongs to the game's current boot (made for the game, or by a service that keeps
// it no longer than the boot): kernel_reset frees it.
KernelEvent* kernel_create_game_event(u32* writable, u32* readable);
// Hands an event or transfer memory to the current boot, so that kernel_reset frees it.
void kernel_own_for_boot(KernelObject* obj);
// Objects the current boot owns and kernel_reset will free (for tests).
i32 kernel_boot_objects();
KernelSharedMemory* kernel_create_shared_memory(u64 size, KernelShmemMap map, u32* handle);
// Owners write shared memory only between these two calls, and only when the address is not 0:
// the game may unmap it at any time, and the unmap waits for a write in progress. Take no other
// lock (and never g_klock) while holding it.
u64 kernel_shmem_lock(KernelSharedMemory* shm);
void kernel_shmem_unlock(KernelSharedMemory* shm);

// ---- Threads ------------------------------------------------------------------------------------

KernelThread* kernel_create_main_thread(u64 entry, u64 stack_size, i32 priority);
void kernel_run_main(KernelThread* t, u64 x0, u64 x1, u64 x2, u64 x3, u64 x4);
// Thread set-up shared by the main thread and CreateThread: not started; its handle is made.
KernelThread* kernel_thread_new(u64 entry, u64 arg, u64 stack_top, i32 priority, i32 core);
void thread_start(KernelThread* t);
KernelThread* kernel_current_thread();
GuestCpu* kernel_current_cpu();
u32 kernel_current_thread_handle();
u64 kernel_current_thread_id();
void suspend_point(KernelThread* t);

extern "C" {
// Every SVC instruction of the game.
void rt_svc(GuestCpu* cpu, u32 n, u64 pc);
// Every branch into an HLE stub: unwinds the thread during a teardown, parks it while paused.
void rt_unwind_point();
u64 rt_ticks();
}
// Guest ticks (19.2 MHz) of a nanosecond count, exact for every count.
u64 kernel_ns_to_ticks(u64 ns);

// ---- Regions and the alias window ---------------------------------------------------------------

void region_add(u64 addr, u64 size, u32 state, u32 perm);
void region_remove(u64 addr);
void window_mapped(u64 addr, u64 size);
u64 kernel_heap_size();  // bytes of the alias window in use (the renderer imports them)
u64 kernel_window_gen();
extern "C" i32 kernel_data_regions(u64* addrs, u64* sizes, i32 capacity);

void kernel_init();
void kernel_reset();

// ---- System calls -------------------------------------------------------------------------------

// The console's system-call numbers (the immediate of the SVC instruction).
enum : u32 {
    SVC_SET_HEAP_SIZE = 0x01,
    SVC_SET_MEMORY_PERMISSION = 0x02,
    SVC_SET_MEMORY_ATTRIBUTE = 0x03,
    SVC_MAP_MEMORY = 0x04,
    SVC_UNMAP_MEMORY = 0x05,
    SVC_QUERY_MEMORY = 0x06,
    SVC_EXIT_PROCESS = 0x07,
    SVC_CREATE_THREAD = 0x08,
    SVC_START_THREAD = 0x09,
    SVC_EXIT_THREAD = 0x0A,
    SVC_SLEEP_THREAD = 0x0B,
    SVC_GET_THREAD_PRIORITY = 0x0C,
    SVC_SET_THREAD_PRIORITY = 0x0D,
    SVC_GET_THREAD_CORE_MASK = 0x0E,
    SVC_SET_THREAD_CORE_MASK = 0x0F,
    SVC_GET_CURRENT_PROCESSOR_NUMBER = 0x10,
    SVC_SIGNAL_EVENT = 0x11,
    SVC_CLEAR_EVENT = 0x12,
    SVC_MAP_SHARED_MEMORY = 0x13,
    SVC_UNMAP_SHARED_MEMORY = 0x14,
    SVC_CREATE_TRANSFER_MEMORY = 0x15,
    SVC_CLOSE_HANDLE = 0x16,
    SVC_RESET_SIGNAL = 0x17,
    SVC_WAIT_SYNCHRONIZATION = 0x18,
    SVC_CANCEL_SYNCHRONIZATION = 0x19,
    SVC_ARBITRATE_LOCK = 0x1A,
    SVC_ARBITRATE_UNLOCK = 0x1B,
    SVC_WAIT_PROCESS_WIDE_KEY_ATOMIC = 0x1C,
    SVC_SIGNAL_PROCESS_WIDE_KEY = 0x1D,
    SVC_GET_SYSTEM_TICK = 0x1E,
    SVC_CONNECT_TO_NAMED_PORT = 0x1F,
    SVC_SEND_SYNC_REQUEST = 0x21,
    SVC_SEND_SYNC_REQUEST_WITH_USER_BUFFER = 0x22,
    SVC_GET_PROCESS_ID = 0x24,
    SVC_GET_THREAD_ID = 0x25,
    SVC_BREAK = 0x26,
    SVC_OUTPUT_DEBUG_STRING = 0x27,
    SVC_GET_INFO = 0x29,
    SVC_MAP_PHYSICAL_MEMORY = 0x2C,
    SVC_UNMAP_PHYSICAL_MEMORY = 0x2D,
    SVC_SET_THREAD_ACTIVITY = 0x32,
    SVC_GET_THREAD_CONTEXT3 = 0x33,
    SVC_WAIT_FOR_ADDRESS = 0x34,
    SVC_SIGNAL_TO_ADDRESS = 0x35,
    SVC_CREATE_EVENT = 0x45,
    SVC_LAST = 0x7F,  // the highest number a system call can have
};

void svc_entry(GuestCpu* cpu, u32 n, u64 pc);
void svc_impl(GuestCpu* cpu, u32 n, u64 pc);
// Blocks the caller (wait kind and addresses already set) with g_klock held; answers the result.
u32 block_current(i64 timeout_ns);
u32 set_thread_activity(KernelThread* t, u32 activity);
u32 get_thread_context(u8* record, KernelThread* t);
bool kt_timed_key(u64 key, bool timed);
// The memory, information and debugging calls; false when n is none of them.
bool svc_mem(GuestCpu* cpu, u32 n, u64 pc);
u64 kernel_program_id();

// ---- Kernel trace -------------------------------------------------------------------------------

struct KtraceEntry {
    u64 time;
    u64 tid;
    u64 addr;
    u64 addr2;
    u32 a, b, c, d;
    u32 kind;
    u32 zero;
};
static_assert(sizeof(KtraceEntry) == 56);
constexpr u32 KTRACE_SIZE = 256;
extern KtraceEntry ktrace[KTRACE_SIZE];
extern u64 ktrace_n;
void ktrace_add(u32 kind, u64 addr, u64 addr2, u32 a, u32 b, u32 c, u32 d);

// ---- Teardown and the hang watch ----------------------------------------------------------------

using HangCheckFn = bool (*)(u64 threshold_ns, char* buf, u64 size);
using HangStateFn = void (*)(const char* tag);
using HangPausedFn = bool (*)();
void kernel_hang_hooks(HangCheckFn check, HangStateFn state);
extern "C" void kernel_hang_paused_hook(HangPausedFn paused);

// Unwinds and joins every guest thread; idle (may be null) runs between polls. A thread that never
// enters the kernel again keeps it waiting, named in a progress report every 3 s: the next boot
// never starts beside a live thread of this one (the idle step can still end the process).
void kernel_stop_threads(void (*idle)());
void kernel_dump_threads(const char* tag);
void hang_watch(int seconds);
// One pass of the hang watch (everything after its 1 s sleep); true when it wrote a dump.
bool hang_watch_pass(u64 seconds);
// The clock of the kernel's bookkeeping (wait-since times, the hang watch, teardown reports);
// plat_now_ns unless replaced.
extern u64 (*kernel_clock)();
