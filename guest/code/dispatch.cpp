// Guest dispatch: a guest branch to an address becomes a call of the game library's host function.
//
// rt_dispatch is the hot path of every indirect guest branch. Recompiled code reaches it as a tail
// call and it must leave as a tail call, or a long chain of guest branches would overflow the host
// stack. Only assembly guarantees that with every compiler and optimisation level, so the probe
// and the miss path are written in assembly; the decisions live in dispatch_slow.
#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/fatal.h"
#include "guest/guest.h"
#include "guest/hle/hle.h"
#include "guest/code/loader.h"
#include "plat/log.h"

// Per-thread cache of table hits. Line-aligned, so that an entry never straddles two cache lines
// whatever the TLS layout.
extern "C" {
__attribute__((visibility("hidden"), aligned(64))) __thread DcacheEntry dcache[DCACHE_SIZE];
}

namespace {

std::atomic<DispatchStubHook> g_dispatch_stub_hook{nullptr};

// rt_dispatch computes the entries' byte offsets in two steps each; they must name the entries
// dcache_slot1 and dcache_slot2 name, or every probe would miss and run the slow path.
constexpr bool probe_offsets_match_slots() {
    for (u64 i = 0; i < 0x10000; i++) {
        u64 pc = 0x7000000000ull + i * 0x2c3b4ull + (i << 26);
        if ((((u32)pc ^ ((u32)pc >> 14)) & 0x3fff0) != (u64)dcache_slot1(pc) * sizeof(DcacheEntry) ||
            (((u32)pc * DCACHE_HASH2) >> 14 & 0x3fff0) != (u64)dcache_slot2(pc) * sizeof(DcacheEntry))
            return false;
    }
    return true;
}
static_assert(probe_offsets_match_slots());

// Victim choice when both candidates are taken: a per-thread rotation, so that a loop over more
// targets than fit keeps some of them hitting instead of evicting each one just before its use.
__thread u32 dcache_victim;

void dcache_fill(u64 pc, GuestFn fn) {
    DcacheEntry& a = dcache[dcache_slot1(pc)];
    DcacheEntry& b = dcache[dcache_slot2(pc)];
    DcacheEntry& e = !a.fn ? a : !b.fn ? b : (dcache_victim++ & 1) ? b : a;
    e.addr = pc;
    e.fn = fn;
}

struct Table {
    const u64* addrs;
    const GuestFn* fns;
    u64 count;
    u64 lo;
    u64 hi;
};

Table tables[3];

[[noreturn]] void die(const char* fmt, u64 a, u64 b, const char* s, u64 c) {
    rt_fatal_msg(fmt, (unsigned long long)a, (unsigned long long)b, s, (unsigned long long)c);
    rt_fatal_trace();
}

}  // namespace

// Register use: rdi = cpu (kept for the tail jump), rax = pc, rdx = cache, rcx and rsi = the two
// candidate entries' byte offsets.
//
// The probe is on the path that resolves the jump target, so it is kept short: the first offset is
// a shift, an exclusive or and a mask of the address (the second, a product's top bits, is computed
// alongside and needed only when the first entry holds another address), and the cache is addressed
// relative to the thread pointer with an %fs override instead of loading the thread pointer first
// (the cache's offset comes from the initial-exec TLS model, which the linker turns into a constant
// in the program). Each candidate has its own jump, so the branch predictor keeps the targets of
// the two apart. Address 0 is what an empty entry holds, so it is sent to the slow path before any
// compare.
__asm__(R"(
    .text
    .p2align 4
    .globl rt_dispatch
    .type rt_dispatch, @function
rt_dispatch:
    .cfi_startproc
    endbr64
    movq 264(%rdi), %rax
    movq dcache@gottpoff(%rip), %rdx
    movl %eax, %ecx
    imull $0x85EBCA77, %eax, %esi
    shrl $14, %ecx
    shrl $14, %esi
    xorl %eax, %ecx
    andl $0x3fff0, %esi
    andl $0x3fff0, %ecx
    testq %rax, %rax
    jz dispatch_miss
    cmpq %fs:(%rdx,%rcx), %rax
    jne 1f
    jmpq *%fs:8(%rdx,%rcx)
1:  cmpq %fs:(%rdx,%rsi), %rax
    jne dispatch_miss
    jmpq *%fs:8(%rdx,%rsi)
    .cfi_endproc
    .size rt_dispatch, .-rt_dispatch

    .p2align 4
    .globl dispatch_miss
    .type dispatch_miss, @function
dispatch_miss:
    .cfi_startproc
    endbr64
    pushq %rdi
    .cfi_adjust_cfa_offset 8
    call dispatch_slow@PLT
    popq %rdi
    .cfi_adjust_cfa_offset -8
    jmpq *%rax
    .cfi_endproc
    .size dispatch_miss, .-dispatch_miss
)");

void dispatch_init() {
    const GameTables* t = gamelib_tables();
    for (int i = 0; i < 3; i++) tables[i] = Table{nullptr, nullptr, 0, 1, 0};
    if (!t) return;
    const u64* addrs[3] = {t->addrs1, t->addrs2, t->addrs3};
    const GuestFn* fns[3] = {t->fns1, t->fns2, t->fns3};
    const u64* counts[3] = {t->count1, t->count2, t->count3};
    for (int i = 0; i < 3; i++) {
        u64 n = counts[i] ? *counts[i] : 0;
        if (n == 0 || !addrs[i] || !fns[i]) continue;  // empty range: lo > hi matches nothing
        tables[i] = Table{addrs[i], fns[i], n, addrs[i][0], addrs[i][n - 1]};
    }
}

GuestFn dispatch_lookup(u64 a) {
    for (const Table& t : tables) {
        if (a < t.lo || a > t.hi) continue;
        const u64* p = std::lower_bound(t.addrs, t.addrs + t.count, a);
        if (p != t.addrs + t.count && *p == a) return t.fns[p - t.addrs];
    }
    return nullptr;
}

void dispatch_set_stub_hook(DispatchStubHook hook) {
    g_dispatch_stub_hook.store(hook, std::memory_order_release);
}

extern "C" GuestFn dispatch_slow(GuestCpu* cpu) {
    u64 pc = cpu->pc;
    if (hle_in_stub_window(pc)) {
        // Stub calls always come through here, so a teardown can unwind the thread at any of them.
        if (DispatchStubHook hook = g_dispatch_stub_hook.load(std::memory_order_acquire)) hook();
        GuestFn fn = nullptr;
        if (hle_stub_target(pc, &fn)) {
            if (fn) return fn;
            unimpl_pc = pc;
            return hle_unimplemented;
        }
    }
    if (GuestFn fn = hle_override_target(pc)) return fn;
    if (GuestFn fn = dispatch_lookup(pc)) {
        dcache_fill(pc, fn);
        return fn;
    }
    u64 off = 0;
    const char* sym = loader_symbol_at(cpu->x[30], &off);
    die("no function at %llx (lr=%llx %s+%llx)\n", pc, cpu->x[30], sym ? sym : "?", off);
}

extern "C" int guest_call(GuestCpu* cpu, u64 target) {
    u64 saved_lr = cpu->x[30];
    cpu->x[30] = 0;
    cpu->pc = target;
    GuestFn fn = dcache_probe(target);
    if (!fn) fn = dispatch_slow(cpu);
    int r = fn(cpu);
    cpu->x[30] = saved_lr;
    return r;
}

// ---- Exceptions of the game ---------------------------------------------------------------------

extern "C" [[noreturn]] void rt_eh_resume(GuestCpu* cpu) {
    static std::atomic<int> logged{0};
    u64 pad = cpu->x[30];
    for (GuestFrame* f = cpu->frames; f; f = f->next) {
        if (f->lo <= pad && pad < f->hi && f->sp_bound > cpu->sp) {
            if (logged.fetch_add(1, std::memory_order_relaxed) < 20)
                rt_log("[eh] resuming at landing pad %llx (sp %llx)\n", (unsigned long long)pad,
                       (unsigned long long)cpu->sp);
            cpu->frames = f;
            cpu->pc = pad;
            cpu->resumed = 1;
            longjmp(*reinterpret_cast<jmp_buf*>(f->jmp), 1);
        }
    }
    rt_fatal_msg("C++ exception: no running function holds the landing pad %llx (sp %llx)\n",
                 (unsigned long long)pad, (unsigned long long)cpu->sp);
    rt_fatal_trace();
}

extern "C" [[noreturn]] void rt_eh_lost(GuestCpu* cpu) {
    rt_fatal_msg("C++ exception: resumed into a function without the landing pad %llx\n",
                 (unsigned long long)cpu->pc);
    rt_fatal_trace();
}

extern "C" [[noreturn]] void rt_udf(GuestCpu*, u64 addr) {
    rt_fatal_msg("undefined instruction / trap at %llx\n", (unsigned long long)addr);
    rt_fatal_trace();
}

extern "C" [[noreturn]] void rt_brk(GuestCpu*, u32 imm, u64 addr) {
    rt_fatal_msg("brk #%u at %llx\n", imm, (unsigned long long)addr);
    rt_fatal_trace();
}

// ---- Host names -----------------------------------------------------------------------------------

namespace {

struct HostName {
    u64 host;
    u64 guest;
};

struct HostIndex {
    HostName* rows;
    u64 n;
};

std::atomic<HostIndex*> host_index{nullptr};

int cmp_host(const void* a, const void* b) {
    u64 x = static_cast<const HostName*>(a)->host, y = static_cast<const HostName*>(b)->host;
    return x < y ? -1 : x > y ? 1 : 0;
}

// Built on first use, which is usually the fatal path. Two threads may build at once; the first
// to publish wins and the other frees its copy, so readers always see a complete index.
HostIndex* host_index_get() {
    HostIndex* idx = host_index.load(std::memory_order_acquire);
    if (idx) return idx;
    const GameTables* t = gamelib_tables();
    if (!t) return nullptr;
    u64 n1 = t->count1 && t->fns1 ? *t->count1 : 0, n2 = t->count2 && t->fns2 ? *t->count2 : 0;
    auto* fresh = static_cast<HostIndex*>(malloc(sizeof(HostIndex)));
    auto* rows = static_cast<HostName*>(malloc(sizeof(HostName) * (n1 + n2 + 1)));
    if (!fresh || !rows) {
        free(fresh);
        free(rows);
        return nullptr;
    }
    u64 n = 0;
    for (u64 i = 0; i < n1; i++) rows[n++] = HostName{(u64)(uintptr_t)t->fns1[i], t->addrs1[i]};
    for (u64 i = 0; i < n2; i++) rows[n++] = HostName{(u64)(uintptr_t)t->fns2[i], t->addrs2[i]};
    qsort(rows, n, sizeof(HostName), cmp_host);
    *fresh = HostIndex{rows, n};
    HostIndex* expected = nullptr;
    if (!host_index.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
        free(rows);
        free(fresh);
        return expected;
    }
    return fresh;
}

__thread char name_buf[32];

}  // namespace

extern "C" const char* rt_host_fn_name(const void* addr, u64* off) {
    HostIndex* idx = host_index_get();
    if (!idx || idx->n == 0) return nullptr;
    u64 a = (u64)(uintptr_t)addr;
    // Last entry whose host address is <= a.
    u64 lo = 0, hi = idx->n;
    while (lo < hi) {
        u64 mid = lo + (hi - lo) / 2;
        if (idx->rows[mid].host <= a)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == 0) return nullptr;
    const HostName& e = idx->rows[lo - 1];
    if (a - e.host > 0x100000) return nullptr;
    snprintf(name_buf, sizeof name_buf, "f_%llx", (unsigned long long)e.guest);
    if (off) *off = a - e.host;
    return name_buf;
}

const char* host_sym(const void* addr, u64* off) {
    if (const char* n = rt_host_fn_name(addr, off)) return n;
    return plat_symbol(addr, off);
}

extern "C" const char* rt_host_sym(const void* addr, u64* off) { return host_sym(addr, off); }
