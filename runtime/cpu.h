// The guest CPU context and the guest frame record.
//
// Both are shared with the game library, which is compiled against this header: the byte offsets
// are an interface and are pinned below.
#pragma once
#include <csetjmp>
#include <cstddef>
#include <cstdint>

struct KernelThread;

struct GuestFrame;

struct alignas(16) GuestCpu {
    uint64_t x[32];      // x0..x30; slot 31 is printed as x31 by reports
    uint64_t sp;
    uint64_t pc;         // branch target read by the dispatcher
    uint32_t pstate;
    uint32_t pad_pstate;
    uint64_t tpidr;
    uint64_t tls;        // TLS block; its first bytes are the IPC message buffer
    uint64_t ones;       // all ones at thread creation; unused by the runtime
    uint64_t reserved0;
    KernelThread* owner;
    uint64_t fpcr;
    uint64_t fpsr;
    GuestFrame* frames;  // innermost running frame that holds a landing pad
    uint64_t resumed;    // set when an exception resumed at a landing pad
    uint8_t reserved1[512 - 352];
    uint8_t v[32][16];
};

struct GuestFrame {
    uint8_t jmp[256];    // host jump buffer of the function
    GuestFrame* next;
    uint64_t lo;         // first guest address of the function's code
    uint64_t hi;         // end (exclusive) of the function's code
    uint64_t sp_bound;   // guest stack pointer of the function's frame
};

static_assert(sizeof(GuestCpu) == 1024);
static_assert(offsetof(GuestCpu, sp) == 256);
static_assert(offsetof(GuestCpu, pc) == 264);
static_assert(offsetof(GuestCpu, pstate) == 272);
static_assert(offsetof(GuestCpu, tpidr) == 280);
static_assert(offsetof(GuestCpu, tls) == 288);
static_assert(offsetof(GuestCpu, ones) == 296);
static_assert(offsetof(GuestCpu, owner) == 312);
static_assert(offsetof(GuestCpu, fpcr) == 320);
static_assert(offsetof(GuestCpu, fpsr) == 328);
static_assert(offsetof(GuestCpu, frames) == 336);
static_assert(offsetof(GuestCpu, resumed) == 344);
static_assert(offsetof(GuestCpu, v) == 512);
static_assert(offsetof(GuestFrame, next) == 256);
static_assert(offsetof(GuestFrame, lo) == 264);
static_assert(offsetof(GuestFrame, hi) == 272);
static_assert(offsetof(GuestFrame, sp_bound) == 280);
static_assert(sizeof(jmp_buf) <= 256, "the host jump buffer must fit the guest frame's slot");
