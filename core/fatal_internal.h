// Shared by the crash-report files only.
#pragma once
#include "core/fatal_fmt.h"
#include "plat/types.h"

struct GuestCpu;

// "f_<guest address>" of the recompiled function holding p (with *off from its start), or null.
const char* fatal_game_fn_name(const void* p, u64* off);
// The game function name, else the file name of the module (other than the program) holding p.
const char* fatal_host_name(const void* p, u64* off);
// The failing thread's guest context, or null on a host thread.
GuestCpu* fatal_guest_cpu();
// The frame number stamped on watch reports.
u64 fatal_present_count();
// The program's own load address.
u64 fatal_own_base();
