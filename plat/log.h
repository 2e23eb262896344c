// Logging shared by every source file.
//
// A line is formatted into a 2048-byte buffer and handed to standard error in a single write(2),
// so lines from different threads never interleave. Each message carries its own bracketed area
// tag ("[plat] ...", "[boot] ...") in the format text. Messages that can repeat on a hot path use
// RT_LOG_CAPPED, whose counter is private to the call site.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstddef>

void rt_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void rt_vlog(const char* fmt, va_list ap);

#define RT_LOG_CAPPED(cap, ...)                                                        \
    do {                                                                               \
        static std::atomic<unsigned> zv_log_site_count_{0};                            \
        if (zv_log_site_count_.fetch_add(1, std::memory_order_relaxed) < (unsigned)(cap)) \
            rt_log(__VA_ARGS__);                                                       \
    } while (0)

// Writes a message for the user into a caller's buffer: cut to fit and always terminated; nothing
// when buf is null or size is 0. Returns false, so a failing path can `return rt_msg(...)`.
bool rt_msg(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
bool rt_vmsg(char* buf, size_t size, const char* fmt, va_list ap);
// Appends formatted text to a fixed buffer: what does not fit is dropped, the text stays
// terminated (a size of 0 writes nothing). Start it as RtText{buf, sizeof buf}.
struct RtText {
    char* buf;
    size_t size, len = 0;
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};
// Formats into buf only when the whole text fits. Otherwise false with buf empty and errno
// ENAMETOOLONG: a path is never used cut short.
bool rt_fmt_whole(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// YQVUZURA_ switches: unset, empty or "0" is off. Read once and cached:
//     static int s = -1; if (rt_env_flag(&s, "YQVUZURA_X")) ...
bool rt_env_flag(int* cache, const char* name);
// The same rule, read now: for switches start-up or a test may change while the program runs.
bool rt_env_on(const char* name);
// Read once and cached: the switch is set at all, whatever its text. Only for the few switches
// whose meaning is documented as "set (any value)".
bool rt_env_set_flag(int* cache, const char* name);
