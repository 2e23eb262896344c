/* The game library's main header: every generated source and the entry source include it. It
 * declares what generated code reaches in the runtime (the program's exported functions and
 * data, bound when the program loads the library) beside the guest CPU context of cpu.h. */
#pragma once
#include <stdint.h>

#include "cpu.h"
#include "simd.h"
#include "simd_fp.h"

/* Every tail branch of generated code: the guest stack never grows a host frame per branch. */
#define MUSTTAIL __attribute__((musttail))

/* The header is C; the runtime's tests also read it as C++ to check it against the runtime. */
#ifdef __cplusplus
#define GAMELIB_NORETURN [[noreturn]]
#else
#define GAMELIB_NORETURN _Noreturn
#endif

/* Branches, system calls and traps. */
int rt_dispatch(GuestCpu* cpu);
void rt_svc(GuestCpu* cpu, uint32_t n, uint64_t pc);
GAMELIB_NORETURN void rt_udf(GuestCpu* cpu, uint64_t addr);
GAMELIB_NORETURN void rt_brk(GuestCpu* cpu, uint32_t imm, uint64_t addr);
GAMELIB_NORETURN void rt_eh_resume(GuestCpu* cpu);
GAMELIB_NORETURN void rt_eh_lost(GuestCpu* cpu);
int rt_hook(GuestCpu* cpu, uint64_t site);

/* Guest memory and string functions. */
int hle_memcpy(GuestCpu* cpu);
int hle_memmove(GuestCpu* cpu);
int hle_memset(GuestCpu* cpu);
int hle_memcmp(GuestCpu* cpu);
int hle_bcmp(GuestCpu* cpu);
int hle_strlen(GuestCpu* cpu);
int hle_strcmp(GuestCpu* cpu);
int hle_strncmp(GuestCpu* cpu);
int hle_memchr(GuestCpu* cpu);

/* The function profiler: generated code tests g_fnprof before each call. */
extern int32_t g_fnprof;
void fnprof_hit(uint64_t addr, uint64_t lr, uint64_t x0);
