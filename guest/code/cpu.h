// The guest CPU context and the guest frame record.
//
// Both are shared with the game library, which is compiled against this header: the byte offsets
// are an interface and are pinned below.
//
// The game library is C: the header compiles as C11 as well as C++.
#pragma once
#ifdef __cplusplus
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#else
#include <assert.h>
#include <setjmp.h>
#include <stdalign.h>
#include <stddef.h>
#include <stdint.h>
typedef struct KernelThread KernelThread;
typedef struct GuestFrame GuestFrame;
typedef struct GuestCpu GuestCpu;
typedef struct GameTables GameTables;
#endif

// Revision of the interface between the runtime and the game library. The game-code build writes
// it into the library's identity text and ".id" file; change it whenever this header, the table
// record or the exported entry points change, so that a stale library is rebuilt, never run.
#define GAMELIB_REVISION "3D9A51C07E24B86F"

struct KernelThread;

struct GuestFrame;

struct GuestCpu {
    alignas(16) uint64_t x[32];     // x0..x30; slot 31 is printed as x31 by reports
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

static_assert(sizeof(GuestCpu) == 1024, "pinned layout");
static_assert(offsetof(GuestCpu, sp) == 256, "pinned layout");
static_assert(offsetof(GuestCpu, pc) == 264, "pinned layout");
static_assert(offsetof(GuestCpu, pstate) == 272, "pinned layout");
static_assert(offsetof(GuestCpu, tpidr) == 280, "pinned layout");
static_assert(offsetof(GuestCpu, tls) == 288, "pinned layout");
static_assert(offsetof(GuestCpu, ones) == 296, "pinned layout");
static_assert(offsetof(GuestCpu, owner) == 312, "pinned layout");
static_assert(offsetof(GuestCpu, fpcr) == 320, "pinned layout");
static_assert(offsetof(GuestCpu, fpsr) == 328, "pinned layout");
static_assert(offsetof(GuestCpu, frames) == 336, "pinned layout");
static_assert(offsetof(GuestCpu, resumed) == 344, "pinned layout");
static_assert(offsetof(GuestCpu, v) == 512, "pinned layout");
static_assert(offsetof(GuestFrame, next) == 256, "pinned layout");
static_assert(offsetof(GuestFrame, lo) == 264, "pinned layout");
static_assert(offsetof(GuestFrame, hi) == 272, "pinned layout");
static_assert(offsetof(GuestFrame, sp_bound) == 280, "pinned layout");
static_assert(sizeof(jmp_buf) <= 256, "the host jump buffer must fit the guest frame's slot");

// Every recompiled function and every HLE function: reads its arguments from the context, writes
// its result there; the int it returns carries no guest result.
typedef int (*GuestFn)(GuestCpu*);

// What the game library's exported yqsgame_tables returns: three sorted tables of guest addresses
// and the host functions for them.
struct GameTables {
    uint32_t version;
    uint32_t pad;
    const char* id;
    const uint64_t* addrs1;
    const uint64_t* addrs2;
    const GuestFn* fns1;
    const GuestFn* fns2;
    const uint64_t* count1;
    const uint64_t* count2;
    const uint64_t* addrs3;
    const GuestFn* fns3;
    const uint64_t* count3;
};

static_assert(offsetof(GameTables, id) == 8, "pinned layout");
static_assert(offsetof(GameTables, addrs1) == 16, "pinned layout");
static_assert(offsetof(GameTables, addrs2) == 24, "pinned layout");
static_assert(offsetof(GameTables, fns1) == 32, "pinned layout");
static_assert(offsetof(GameTables, fns2) == 40, "pinned layout");
static_assert(offsetof(GameTables, count1) == 48, "pinned layout");
static_assert(offsetof(GameTables, count2) == 56, "pinned layout");
static_assert(offsetof(GameTables, addrs3) == 64, "pinned layout");
static_assert(offsetof(GameTables, fns3) == 72, "pinned layout");
static_assert(offsetof(GameTables, count3) == 80, "pinned layout");
