// The game library and guest execution: loading and checking the library, dispatching guest
// branches to its host functions, host-to-guest calls, exceptions of the game, and the functions
// and data the library calls directly (string functions, profiler, frame steps, hook sites).
//
// Everything under `extern "C"` is called by name from the game library (C code that binds to the
// program's exported symbols), so those names and signatures are an interface.
#pragma once
#include <cstddef>

#include "guest/code/cpu.h"
#include "plat/types.h"


// ---- The game library ---------------------------------------------------------------------------

constexpr u32 GAMETABLES_VERSION = 3;
constexpr const char* GAMELIB_FILE = "zorvgame.so";
constexpr size_t GAMELIB_ID_SIZE = 96;     // buffer of gamelib_full_id
constexpr size_t GAMELIB_PATH_SIZE = 1100;  // one candidate path
constexpr int GAMELIB_MAX_CANDIDATES = 3;

// `GameTables`, returned by the library's exported `yqsgame_tables`, lives in guest/code/cpu.h,
// which the game library is compiled with. Each table is sorted by guest address.

// A game library is loaded already, or a candidate exists whose ".id" matches. Loads nothing.
bool gamelib_present(const char* game_dir);
// Finds, checks and loads the library once per process; later calls repeat the first answer.
// On failure the reason is copied into err.
bool gamelib_load(const char* game_dir, char* err, size_t err_size);
const GameTables* gamelib_tables();
// The identity text the library must carry: GAMELIB_REVISION "-" and the main module's build ID.
bool gamelib_full_id(const char* game_dir, char out[GAMELIB_ID_SIZE]);
// The library paths to try, in order; returns how many were written.
int candidates(const char* game_dir, char out[GAMELIB_MAX_CANDIDATES][GAMELIB_PATH_SIZE]);
// The library's "%s.id" file holds exactly `expected` (trailing CR and LF bytes allowed).
bool id_matches(const char* lib_path, const char* expected);

// ---- Dispatch -----------------------------------------------------------------------------------

// 256 KiB per thread: a game's hot set of a few thousand branch targets then nearly always finds its
// first choice free, which the probe reaches without a second compare.
constexpr u32 DCACHE_SIZE = 16384;
// Every address has two candidate entries. The first folds the address's bits 4-31 (functions are
// 4- or 16-byte aligned, so bits 0-3 say little); it is the cheapest index that spreads code of any
// layout and is what the probe waits for on every branch. The second, a multiplicative hash of the
// low 32 bits, is independent of the first, so nearly every hot address gets an entry of its own
// even where several share a first choice.
constexpr u32 DCACHE_HASH2 = 0x85EBCA77u;
constexpr u32 dcache_slot1(u64 pc) { return (((u32)pc ^ ((u32)pc >> 14)) >> 4) & (DCACHE_SIZE - 1); }
constexpr u32 dcache_slot2(u64 pc) { return ((u32)pc * DCACHE_HASH2) >> 18; }
static_assert(DCACHE_SIZE == 1u << (32 - 18));

// One entry of the per-thread dispatch cache: a guest address and the host function found for it.
struct DcacheEntry {
    u64 addr;
    GuestFn fn;
};
static_assert(sizeof(DcacheEntry) == 16);
// The calling thread's dispatch cache (zero at thread start). An empty entry holds address 0,
// which the probe never looks up: a branch to 0 always takes the slow path.
extern "C" __attribute__((visibility("hidden"))) __thread DcacheEntry dcache[DCACHE_SIZE];
// The cached host function of pc on this thread, or null.
inline GuestFn dcache_probe(u64 pc) {
    if (pc == 0) return nullptr;
    const DcacheEntry& a = dcache[dcache_slot1(pc)];
    if (a.addr == pc) return a.fn;
    const DcacheEntry& b = dcache[dcache_slot2(pc)];
    return b.addr == pc ? b.fn : nullptr;
}

// Copies the loaded library's three tables (every boot, before any guest thread runs).
void dispatch_init();
// The host function of a guest address in the game's tables, or null.
GuestFn dispatch_lookup(u64 addr);

extern "C" {
// The game library's indirect branch: runs the host function of cpu->pc as a tail call, so chains
// of guest branches never grow the host stack.
int rt_dispatch(GuestCpu* cpu);
// The cache-miss path of rt_dispatch (also a tail call); dispatch_slow decides the host function
// and is fatal for an address nothing knows.
int dispatch_miss(GuestCpu* cpu);
GuestFn dispatch_slow(GuestCpu* cpu);
// Calls the guest function at target on the calling thread's context; x30 is preserved.
int guest_call(GuestCpu* cpu, u64 target);
// Resumes a guest exception at the landing pad in x30 of the innermost running frame that holds it.
[[noreturn]] void rt_eh_resume(GuestCpu* cpu);
[[noreturn]] void rt_eh_lost(GuestCpu* cpu);
[[noreturn]] void rt_udf(GuestCpu* cpu, u64 addr);
[[noreturn]] void rt_brk(GuestCpu* cpu, u32 imm, u64 addr);
// "f_<guest address>" of the recompiled function holding a host code address, or null; *off gets
// the distance from the function's start. The text lives in a per-thread buffer.
const char* rt_host_fn_name(const void* addr, u64* off);
// rt_host_fn_name, else the name of the loaded module holding the address.
const char* rt_host_sym(const void* addr, u64* off);
}
const char* host_sym(const void* addr, u64* off);

// Called whenever a branch enters an HLE stub; the kernel registers its unwind point here, so a
// teardown can unwind the thread at any stub. Null (the default) does nothing.
using DispatchStubHook = void (*)();
void dispatch_set_stub_hook(DispatchStubHook hook);

// ---- Guest memory and string functions (called by the game library) -----------------------------

extern "C" {
int hle_memcpy(GuestCpu* cpu);
int hle_memmove(GuestCpu* cpu);
int hle_memset(GuestCpu* cpu);
int hle_memcmp(GuestCpu* cpu);
int hle_bcmp(GuestCpu* cpu);
int hle_strlen(GuestCpu* cpu);
int hle_strcmp(GuestCpu* cpu);
int hle_strncmp(GuestCpu* cpu);
int hle_memchr(GuestCpu* cpu);
}

// ---- Function profiler ----------------------------------------------------------------------------

constexpr u32 FNPROF_SLOTS = 0x40000;
constexpr u32 FNPROF_BT_MAX = 256;

extern "C" {
extern i32 g_fnprof;         // non-zero while counting; tested by game code before fnprof_hit
extern u64 g_bt_first_x0;    // x0 at the first entry of the first YQVUZURA_FNPROF_BT function
void fnprof_hit(u64 addr, u64 lr, u64 x0);
const char* fnprof_early();
// Prints a host backtrace the first time a YQVUZURA_FNPROF_BT function is entered.
void fnprof_bt_check(u64 addr, u64 lr, u64 x0);
}
// After every present, with the number of presents so far.
void fnprof_frame(u64 presents);

// ---- Frame steps, hook sites and game-state queries -------------------------------------------------

extern "C" {
extern u32 g_frame_steps_late;  // rt_frame_steps calls that returned 2 or more
u32 rt_frame_steps(u32 requested);
int rt_hook(GuestCpu* cpu, u64 site);
bool game_in_play();
bool world_on_screen();
const char* game_level_name();
int game_camera_zone();
int game_camera_zone_id();
}
