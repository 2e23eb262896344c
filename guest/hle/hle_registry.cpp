// The HLE registry: implementations contributed by registration rows, stubs handed out by name,
// the handler of stubs without implementation, overrides, the guest symbol cache and the reset
// table.
//
// Stubs and overrides are written under one registry lock and read by dispatch on every guest
// thread without it: a slot is filled completely before the count that makes it visible is
// published with release order, and readers load the count with acquire order.
//
// Name lookups go through hash indexes, because the loader asks once per import (tens of
// thousands per boot) and a walk over hundreds of rows per import costs more than the rest of
// the binding. Both indexes answer exactly what the walk in table order would.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/fatal.h"
#include "guest/hle/hle.h"
#include "guest/code/loader.h"
#include "plat/log.h"
#include "guest/name_hash.h"

extern "C" {
// Provided by the linker for the sections; weak so that a program without rows still links.
extern const HleImpl __start_hle_impls[] __attribute__((weak, visibility("hidden")));
extern const HleImpl __stop_hle_impls[] __attribute__((weak, visibility("hidden")));
extern const ResetRow __start_resets[] __attribute__((weak, visibility("hidden")));
extern const ResetRow __stop_resets[] __attribute__((weak, visibility("hidden")));
}

namespace {

struct HleSlot {
    char* name;
    GuestFn fn;
};

struct Override {
    u64 addr;
    GuestFn fn;
    u64 extra;
};

std::mutex registry_lock;
HleSlot hle_slots[HLE_STUB_MAX];
std::atomic<u32> hle_count{0};
// Stub names by hash, written and read under registry_lock only: slot = stub index + 1, 0 empty.
// Twice the stub limit, so a probe stays short even with every stub in use.
constexpr u32 STUB_INDEX_SIZE = 2 * HLE_STUB_MAX;
u16 stub_index[STUB_INDEX_SIZE];
u32 stub_hash[HLE_STUB_MAX];
static_assert(HLE_STUB_MAX < 0xFFFF && (STUB_INDEX_SIZE & (STUB_INDEX_SIZE - 1)) == 0);
std::atomic<int> unimpl_counts[HLE_STUB_MAX];

Override overrides[HLE_OVERRIDE_MAX];
std::atomic<u32> override_count{0};

struct SymCacheRow {
    const char* name;
    u64 addr;
};
std::mutex sym_lock;
SymCacheRow sym_cache[HLE_SYM_CACHE];

[[noreturn]] void die(const char* msg) {
    rt_fatal_msg("%s", msg);
    rt_fatal_trace();
}

// YQVUZURA_HLE_SKIP: null when unset; an empty text matches every name.
const char* hle_skip() {
    static const char* skip = getenv("YQVUZURA_HLE_SKIP");
    return skip;
}


// The ".hle" rows by name, built once on first use (the rows are fixed at build time). Each slot
// holds a row's hash tag and its position + 1 (0: empty); only the first row of a name is
// entered, so duplicates resolve to the first row as a walk in table order would.
struct ImplSlot {
    u32 tag;
    u32 row;
};

struct ImplIndex {
    ImplSlot* slots;  // null: no memory for it, lookups walk the rows
    u32 mask;
};

const HleImpl* impl_rows_begin() { return __start_hle_impls; }
const HleImpl* impl_rows_end() { return __start_hle_impls ? __stop_hle_impls : nullptr; }

const HleImpl* impl_walk(const char* name) {
    for (const HleImpl* r = impl_rows_begin(); r < impl_rows_end(); r++)
        if (r->name && strcmp(r->name, name) == 0) return r;
    return nullptr;
}

ImplIndex build_impl_index() {
    const HleImpl* rows = impl_rows_begin();
    size_t n = (size_t)(impl_rows_end() - rows);
    u32 size = 16;
    while (size < 2 * n) size *= 2;  // at most half full
    auto* slots = static_cast<ImplSlot*>(calloc(size, sizeof(ImplSlot)));
    if (!slots) return ImplIndex{nullptr, 0};
    for (size_t i = 0; i < n; i++) {
        const char* nm = rows[i].name;
        if (!nm) continue;
        u64 h = rt_name_hash(nm, strlen(nm));
        for (u32 p = (u32)h & (size - 1);; p = (p + 1) & (size - 1)) {
            ImplSlot& sl = slots[p];
            if (sl.row == 0) {
                sl = ImplSlot{(u32)(h >> 32), (u32)(i + 1)};
                break;
            }
            if (sl.tag == (u32)(h >> 32) && strcmp(rows[sl.row - 1].name, nm) == 0) break;
        }
    }
    return ImplIndex{slots, size - 1};
}

const HleImpl* impl_find(const char* name) {
    static const ImplIndex idx = build_impl_index();  // thread-safe one-time build
    if (!idx.slots) return impl_walk(name);
    const HleImpl* rows = impl_rows_begin();
    u64 h = rt_name_hash(name, strlen(name));
    for (u32 p = (u32)h & idx.mask;; p = (p + 1) & idx.mask) {
        const ImplSlot& sl = idx.slots[p];
        if (sl.row == 0) return nullptr;
        if (sl.tag == (u32)(h >> 32) && strcmp(rows[sl.row - 1].name, name) == 0)
            return &rows[sl.row - 1];
    }
}

}  // namespace

GuestFn hle_lookup_impl(const char* name) {
    if (!name) return nullptr;
    if (const char* skip = hle_skip(); skip && strstr(name, skip)) return nullptr;
    const HleImpl* r = impl_find(name);
    return r ? r->fn : nullptr;
}

u64 hle_register(const char* name, GuestFn fn) {
    u64 h = rt_name_hash(name, strlen(name));
    std::lock_guard<std::mutex> g(registry_lock);
    u32 n = hle_count.load(std::memory_order_relaxed);
    u32 p = (u32)h & (STUB_INDEX_SIZE - 1);
    for (; stub_index[p]; p = (p + 1) & (STUB_INDEX_SIZE - 1)) {
        u32 i = stub_index[p] - 1u;
        if (stub_hash[i] == (u32)(h >> 32) && strcmp(hle_slots[i].name, name) == 0)
            return HLE_STUB_BASE + HLE_STUB_SIZE * i;
    }
    if (n >= HLE_STUB_MAX) die("too many HLE stubs\n");
    char* copy = strdup(name);
    if (!copy) die("HLE stub name: out of memory\n");
    hle_slots[n] = HleSlot{copy, fn};
    stub_hash[n] = (u32)(h >> 32);
    stub_index[p] = (u16)(n + 1);  // p is the empty slot the probe ended on
    hle_count.store(n + 1, std::memory_order_release);
    return HLE_STUB_BASE + HLE_STUB_SIZE * n;
}

u32 hle_stub_count() { return hle_count.load(std::memory_order_acquire); }

bool hle_stub_target(u64 addr, GuestFn* fn) {
    u64 off = addr - HLE_STUB_BASE;
    if (off >= HLE_STUB_WINDOW) return false;
    u64 i = off >> 4;
    if (i >= hle_count.load(std::memory_order_acquire)) return false;
    *fn = hle_slots[i].fn;
    return true;
}

const char* hle_name_at(u64 addr) {
    u64 off = addr - HLE_STUB_BASE;
    if (off >= HLE_STUB_WINDOW) return nullptr;
    u64 i = off >> 4;
    if (i >= hle_count.load(std::memory_order_acquire)) return nullptr;
    return hle_slots[i].name;
}

__thread u64 unimpl_pc;

int hle_unimplemented(GuestCpu* cpu) {
    u64 i = (unimpl_pc - HLE_STUB_BASE) >> 4;
    if (i < hle_count.load(std::memory_order_acquire)) {
        if (unimpl_counts[i].fetch_add(1, std::memory_order_relaxed) < 3)
            rt_log("[hle] UNIMPLEMENTED %s (x0=%llx x1=%llx lr=%llx) -> returning 0\n",
                   hle_slots[i].name, (unsigned long long)cpu->x[0],
                   (unsigned long long)cpu->x[1], (unsigned long long)cpu->x[30]);
    }
    cpu->x[0] = 0;
    return 0;
}

extern "C" int hle_override(u64 addr, GuestFn fn, u64 extra) {
    std::lock_guard<std::mutex> g(registry_lock);
    u32 n = override_count.load(std::memory_order_relaxed);
    if (n >= HLE_OVERRIDE_MAX) die("too many overrides\n");
    overrides[n] = Override{addr, fn, extra};
    override_count.store(n + 1, std::memory_order_release);
    return (int)(n + 1);
}

GuestFn hle_override_target(u64 addr) {
    u32 n = override_count.load(std::memory_order_acquire);
    for (u32 i = 0; i < n; i++)
        if (overrides[i].addr == addr) return overrides[i].fn;
    return nullptr;
}

u64 guest_sym(const char* name) {
    {
        std::lock_guard<std::mutex> g(sym_lock);
        for (const SymCacheRow& r : sym_cache) {
            if (!r.name) break;
            if (r.name == name) return r.addr;
        }
    }
    u64 addr = loader_find_symbol(name);
    if (!addr) {
        rt_fatal_msg("guest symbol %s not found\n", name);
        rt_fatal_trace();
    }
    std::lock_guard<std::mutex> g(sym_lock);
    for (SymCacheRow& r : sym_cache) {
        if (r.name == name) break;  // another thread cached it meanwhile
        if (!r.name) {
            r = SymCacheRow{name, addr};
            break;
        }
    }
    return addr;
}

int hle_run_resets() {
    if (!__start_resets) return 0;
    size_t n = (size_t)(__stop_resets - __start_resets);
    const ResetRow** rows = static_cast<const ResetRow**>(malloc(sizeof(ResetRow*) * (n + 1)));
    if (!rows) die("reset table: out of memory\n");
    size_t k = 0;
    for (size_t i = 0; i < n; i++)
        if (__start_resets[i].fn) rows[k++] = &__start_resets[i];
    std::stable_sort(rows, rows + k,
                     [](const ResetRow* a, const ResetRow* b) { return a->order < b->order; });
    for (size_t i = 0; i < k; i++) rows[i]->fn();
    free(rows);
    return (int)k;
}
