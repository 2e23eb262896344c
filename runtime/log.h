// Logging shared by every source file.
//
// A line is formatted into a 2048-byte buffer and handed to standard error in a single write(2),
// so lines from different threads never interleave. Each message carries its own bracketed area
// tag ("[plat] ...", "[boot] ...") in the format text. Messages that can repeat on a hot path use
// RT_LOG_CAPPED, whose counter is private to the call site.
#pragma once
#include <atomic>
#include <cstdarg>

void rt_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void rt_vlog(const char* fmt, va_list ap);

#define RT_LOG_CAPPED(cap, ...)                                                        \
    do {                                                                               \
        static std::atomic<unsigned> zv_log_site_count_{0};                            \
        if (zv_log_site_count_.fetch_add(1, std::memory_order_relaxed) < (unsigned)(cap)) \
            rt_log(__VA_ARGS__);                                                       \
    } while (0)

// Reads a YQVUZURA_ switch once and caches it; "0" or empty means off.
// Usage: static int s = -1; if (rt_env_flag(&s, "YQVUZURA_X")) ...
bool rt_env_flag(int* cache, const char* name);
