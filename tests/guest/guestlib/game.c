// A small game library in the shape of generated code: one host function per guest function,
// named after its guest address, indirect branches through rt_dispatch as guaranteed tail calls,
// and the exported table record. Variants for the load checks are made with -D switches:
// TABLES_VERSION, GAME_BUILD_ID, NO_TABLES, MISSING_IMPORT, BENCH_TABLE.
#include <setjmp.h>
#include <stdint.h>

#include "guest/code/cpu.h"

#define MUSTTAIL __attribute__((musttail))

// The runtime's exported entry points, bound when the program loads the library.
int rt_dispatch(GuestCpu* cpu);
_Noreturn void rt_eh_resume(GuestCpu* cpu);
int hle_memcpy(GuestCpu* cpu);

#ifndef TABLES_VERSION
#define TABLES_VERSION 3
#endif
#ifndef GAME_BUILD_ID
#define GAME_BUILD_ID "0123456789ABCDEF"
#endif

// A value, to tell the functions apart.
int f_7000000100(GuestCpu* cpu) {
    cpu->x[0] = 0x100;
    return 0;
}

// Two functions branching to each other until x0 counts down to zero: every branch is an
// indirect jump through the dispatcher in tail position.
int f_7000000200(GuestCpu* cpu) {
    if (cpu->x[0] == 0) return 0;
    cpu->x[0]--;
    cpu->pc = 0x7000000300;
    MUSTTAIL return rt_dispatch(cpu);
}

int f_7000000300(GuestCpu* cpu) {
    cpu->x[1]++;
    cpu->pc = 0x7000000200;
    MUSTTAIL return rt_dispatch(cpu);
}

// Shares its dispatch-cache slot with f_7000010440.
int f_7000000400(GuestCpu* cpu) {
    cpu->x[0] = 0x400;
    return 0;
}

// Changes the link register, as any guest function that makes a call does.
int f_7000000500(GuestCpu* cpu) {
    cpu->x[30] = 0xdead;
    cpu->x[0] = 0x500;
    return 0;
}

// Holds a landing pad at 0x7000000680 for the exception its callee throws.
int f_7000000600(GuestCpu* cpu) {
    GuestFrame fr;
    cpu->sp -= 0x40;
    fr.next = cpu->frames;
    fr.lo = 0x7000000600;
    fr.hi = 0x7000000700;
    fr.sp_bound = cpu->sp;
    cpu->frames = &fr;
    if (setjmp(*(jmp_buf*)fr.jmp)) {
        // Landing pad: the runtime resumed here with pc at the pad.
        // The thrower's frames are gone: the stack pointer comes back from this frame.
        cpu->frames = fr.next;
        cpu->sp = fr.sp_bound + 0x40;
        cpu->x[0] = cpu->pc;
        return 0;
    }
    cpu->x[30] = 0x7000000640;
    cpu->pc = cpu->x[1];  // the thrower to call
    rt_dispatch(cpu);
    cpu->frames = fr.next;
    cpu->sp += 0x40;
    cpu->x[0] = 0xbad;
    return 0;
}

// Throws to the landing pad in x2, from a frame of its own that holds no pad.
int f_7000000700(GuestCpu* cpu) {
    GuestFrame inner;
    cpu->sp -= 0x20;
    inner.next = cpu->frames;
    inner.lo = 0x7000000700;
    inner.hi = 0x7000000800;
    inner.sp_bound = cpu->sp;
    cpu->frames = &inner;
    if (setjmp(*(jmp_buf*)inner.jmp)) {
        cpu->x[0] = 0xbad2;
        return 0;
    }
    cpu->sp -= 0x10;
    cpu->x[30] = cpu->x[2];
    rt_eh_resume(cpu);
}

// Calls the guest function at x1 (a BL through the dispatcher) and adds 1 to its result.
int f_7000000800(GuestCpu* cpu) {
    cpu->x[30] = 0x7000000804;
    cpu->pc = cpu->x[1];
    rt_dispatch(cpu);
    cpu->x[0] += 1;
    return 0;
}

// Copies through the runtime's guest memcpy: x0 dst, x1 src, x2 count.
int f_7000000900(GuestCpu* cpu) {
    MUSTTAIL return hle_memcpy(cpu);
}

int f_7000010440(GuestCpu* cpu) {
    cpu->x[0] = 0x10440;
    return 0;
}

int f_7000020000(GuestCpu* cpu) {
    cpu->x[0] = 0x20000;
    return 0;
}

int f_7007000010(GuestCpu* cpu) {
    cpu->x[0] = 0x7007000010;
    return 0;
}

int f_7007000ff0(GuestCpu* cpu) {
    cpu->x[0] = 0x7007000ff0;
    return 0;
}

int f_7008000020(GuestCpu* cpu) {
    cpu->x[0] = 0x7008000020;
    return 0;
}

#ifdef MISSING_IMPORT
int rt_no_such_runtime_function(GuestCpu* cpu);
int f_7000030000(GuestCpu* cpu) {
    MUSTTAIL return rt_no_such_runtime_function(cpu);
}
#endif

#ifndef NO_TABLES
static const uint64_t addrs1[] = {0x7000000100, 0x7000000200, 0x7000000300, 0x7000000400,
                                  0x7000000500, 0x7000000600, 0x7000000700, 0x7000000800,
                                  0x7000000900, 0x7000010440, 0x7000020000};
static const GuestFn fns1[] = {f_7000000100, f_7000000200, f_7000000300, f_7000000400,
                               f_7000000500, f_7000000600, f_7000000700, f_7000000800,
                               f_7000000900, f_7000010440, f_7000020000};
static const uint64_t count1 = sizeof addrs1 / sizeof addrs1[0];
static const uint64_t addrs2[] = {0x7007000010, 0x7007000ff0};
static const GuestFn fns2[] = {f_7007000010, f_7007000ff0};
static const uint64_t count2 = 2;
#ifdef BENCH_TABLE
// The dispatch benchmark's game: 50,000 functions of varied sizes laid out one after another from
// 0x7000040000, 4-byte aligned, like the code of a real module (not evenly spaced). Their host
// functions are 1,000 distinct small functions, taken in turn.
#define BENCH_FUNCTIONS 50000
#define D1(p) B(p##0) B(p##1) B(p##2) B(p##3) B(p##4) B(p##5) B(p##6) B(p##7) B(p##8) B(p##9)
#define D2(p) D1(p##0) D1(p##1) D1(p##2) D1(p##3) D1(p##4) D1(p##5) D1(p##6) D1(p##7) D1(p##8) D1(p##9)
#define D3(p) D2(p##0) D2(p##1) D2(p##2) D2(p##3) D2(p##4) D2(p##5) D2(p##6) D2(p##7) D2(p##8) D2(p##9)
#define B(n) static int f_b##n(GuestCpu* cpu) { cpu->x[0] += n; return 0; }
D3(1)
#undef B
#define B(n) f_b##n,
static const GuestFn bench_hosts[] = {D3(1)};
#undef B
static uint64_t addrs3[BENCH_FUNCTIONS];
static GuestFn fns3[BENCH_FUNCTIONS];
static uint64_t count3;

// Sizes from 8 bytes to a few KiB, most of them small, as compiled code has them.
static void bench_layout(void) {
    uint64_t a = 0x7000040000ull, x = 0x2545F4914F6CDD1Dull;
    for (int i = 0; i < BENCH_FUNCTIONS; i++) {
        addrs3[i] = a;
        fns3[i] = bench_hosts[i % 1000];
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        a += 4 * ((2 + x % 14) << ((x >> 8) % 7));
    }
    count3 = BENCH_FUNCTIONS;
}
#else
static const uint64_t addrs3[] = {0x7008000020};
static const GuestFn fns3[] = {f_7008000020};
static const uint64_t count3 = 1;
#endif

const struct GameTables* yqsgame_tables(void) {
#ifdef BENCH_TABLE
    if (!count3) bench_layout();
#endif
    static const struct GameTables t = {TABLES_VERSION, 0, GAMELIB_REVISION "-" GAME_BUILD_ID,
                                        addrs1, addrs2, fns1, fns2, &count1, &count2,
                                        addrs3, fns3, &count3};
    return &t;
}
#endif
