// The HLE registry: host functions that stand in for guest SDK functions, the stub addresses the
// game reaches them through, overrides of single guest addresses, the guest symbol cache, the HLE
// heap, the NVN entry-point lookup and the reset table.
//
// Registration: a source file places rows with HLE_IMPL / RT_RESET (or RT_SECTION_ROW for a table
// of its own); each table is the ELF section of that name, bracketed by the linker's
// __start_<name> / __stop_<name> symbols and walked at run time. The rows are marked used and
// retained, and the runtime's guest library is linked whole, so no row is dropped.
#pragma once
#include <cstddef>

#include "guest/guest.h"
#include "plat/types.h"

// ---- Registration rows --------------------------------------------------------------------------

// One implementation: the guest symbol (mangled name, or the plain name of an NVN entry point).
struct HleImpl {
    const char* name;
    GuestFn fn;
};
static_assert(sizeof(HleImpl) == 16);

// One reset hook, run after every game teardown in ascending `order` (rows of equal order run in
// link order). The order constants below fix the sequence across source files.
struct ResetRow {
    void (*fn)();
    i64 order;
};
static_assert(sizeof(ResetRow) == 16);

enum ResetOrder : i64 {
    RESET_HLE_HEAP = 1,
    RESET_HEAPS = 2,
    RESET_INPUT_RUMBLE = 3,
    RESET_INPUT_LED = 4,
    RESET_INPUT_REBOOT = 5,
    RESET_MOVIE = 6,
    RESET_PL = 7,
    RESET_VI = 8,
    RESET_AM = 9,
    RESET_AUDIO = 10,
    RESET_FS = 11,
    RESET_HID = 12,
    RESET_TIME = 13,
    RESET_CMDBUF = 14,
    RESET_NVN_DEVICE = 15,
    RESET_DESC_POOLS = 16,
    RESET_MENU = 17,
    RESET_NVN_RECORDS = 18,  // after everything that reads NVN records
};

#define RT_CAT2_(a, b) a##b
#define RT_CAT_(a, b) RT_CAT2_(a, b)
// Attributes of a registration row placed into section `sec` (an identifier, so that the linker
// provides its start and stop symbols). Every row of a section must be declared the same way.
#define RT_SECTION_ROW(sec) __attribute__((used, retain, section(#sec), aligned(8)))

// HLE_IMPL("nvnQueueSubmitCommands", hle_nvnQueueSubmitCommands);
#define HLE_IMPL(sym, fn) \
    RT_SECTION_ROW(hle_impls) static const HleImpl RT_CAT_(zv_hle_row_, __COUNTER__) = {sym, fn}
// RT_RESET(hle_heap_reset, RESET_HLE_HEAP);
#define RT_RESET(fn, order) \
    RT_SECTION_ROW(resets) static const ResetRow RT_CAT_(zv_reset_row_, __COUNTER__) = {fn, order}

// ---- Stub window, limits, heap ------------------------------------------------------------------

constexpr u64 HLE_STUB_BASE = 0x7080000000ull;
constexpr u64 HLE_STUB_SIZE = 16;         // bytes of guest address space per stub
constexpr u32 HLE_STUB_MAX = 4096;
constexpr u64 HLE_STUB_WINDOW = 0x100000;  // the reserved window: pc >> 20 == 0x70800
constexpr u32 HLE_OVERRIDE_MAX = 1024;
constexpr u32 HLE_SYM_CACHE = 64;
constexpr u64 HLE_HEAP_BASE = 0x7092000000ull;
constexpr u64 HLE_HEAP_MAX = 0xE000000ull;

constexpr bool hle_in_stub_window(u64 a) { return (a >> 20) == (HLE_STUB_BASE >> 20); }

// ---- Registry -----------------------------------------------------------------------------------

// The host function registered for a guest symbol, or null (also for every name containing the
// text of YQVUZURA_HLE_SKIP when that is set).
GuestFn hle_lookup_impl(const char* name);
// The stub address of a name: an existing stub keeps its function; a new one gets fn (which may be
// null: calls are then logged and return 0). Fatal beyond HLE_STUB_MAX names.
u64 hle_register(const char* name, GuestFn fn);
// The name of the stub at a guest address, or null.
const char* hle_name_at(u64 addr);
// Host function of every stub registered without one; dispatch puts the stub's address in
// unimpl_pc first.
int hle_unimplemented(GuestCpu* cpu);
// The stub address whose unimplemented handler is about to run on this thread.
extern __thread u64 unimpl_pc;
// Number of stubs in use; safe to read from any thread.
u32 hle_stub_count();
// For dispatch: true when addr is a registered stub; *fn is its host function (null when the stub
// has none). Takes no lock.
bool hle_stub_target(u64 addr, GuestFn* fn);
// For dispatch: the host function of the first override of addr, or null. Takes no lock.
GuestFn hle_override_target(u64 addr);

extern "C" {
// Routes one guest address to a host function (called by the game library); returns the new
// number of overrides. Fatal beyond HLE_OVERRIDE_MAX.
int hle_override(u64 addr, GuestFn fn, u64 extra);
}

// Address of a symbol the loaded modules define; name must be a string constant (the cache is
// keyed by the pointer). Fatal when no module defines it.
u64 guest_sym(const char* name);

// ---- HLE heap -----------------------------------------------------------------------------------

// n zeroed bytes of guest memory, 64-byte aligned; fatal when the heap is exhausted.
u64 hle_alloc(u64 n);
void hle_heap_reset();

// ---- NVN entry points ---------------------------------------------------------------------------

// nvnBootstrapLoader(const char* name) and nvnDeviceGetProcAddress(device, const char* name): the
// stub address of the entry (x0), 0 for a null or empty name.
int nvn_bootstrap_loader(GuestCpu* cpu);
int nvn_device_get_proc_address(GuestCpu* cpu);

// ---- Reset table --------------------------------------------------------------------------------

// Runs every non-null reset hook in table order; returns how many ran.
int hle_run_resets();
