/* A stand-in for generated game code: functions exported under generated names ("f_" and the
 * guest address) that fail on demand, so crash reports can be checked end to end. Built without
 * optimisation so every call keeps its frame in the backtrace. */
#include <signal.h>
#include <stdlib.h>

enum { FAIL_STORE = 0, FAIL_ILL = 1, FAIL_FPE = 2, FAIL_ABORT = 3, FAIL_TRAP = 4 };

/* Stores to p: faults when p is bad, and touches a watched page. */
__attribute__((noinline)) void f_7000001234(int how, volatile unsigned long long* p) {
    volatile int zero = 0;
    switch (how) {
    case FAIL_STORE: *p = 0x1234; break;
    case FAIL_ILL: __builtin_trap();
    case FAIL_FPE: {
        /* An integer division by zero; in assembly, since compilers may turn 1 / x into a compare. */
        unsigned a = 1, d = 0, z = (unsigned)zero;
        __asm__ volatile("divl %2" : "+a"(a), "+d"(d) : "r"(z));
        *p = a;
        break;
    }
    case FAIL_ABORT: abort();
    case FAIL_TRAP: __asm__ volatile("int3"); break;
    }
}

/* A caller, so the report shows a chain of game functions. */
__attribute__((noinline)) int f_7000000100(int how, volatile unsigned long long* p) {
    f_7000001234(how, p);
    return how + 1;
}

/* Recurses until the stack is gone. */
__attribute__((noinline)) int f_7000002000(int depth) {
    volatile char pad[4096];
    pad[0] = (char)depth;
    return f_7000002000(depth + 1) + pad[0];
}
