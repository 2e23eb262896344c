// Texts formatted for display into fixed buffers, and the units of the sizes the interface shows.
#pragma once
#include <cstddef>

#include "plat/types.h"

// One gigabyte and one megabyte in every size the menu and the launcher show.
constexpr double UI_GB = 1073741824.0;  // 2^30 bytes
constexpr double UI_MB = 1048576.0;     // 2^20 bytes
inline double ui_gb(u64 bytes) { return (double)bytes / UI_GB; }
inline double ui_mb(u64 bytes) { return (double)bytes / UI_MB; }

// Length of the longest start of the len bytes at s that is at most max bytes long and does not
// end inside a UTF-8 character (a character cut by len itself is left out as well).
size_t ui_utf8_fit(const char* s, size_t len, size_t max);

// Length of the start of s that holds at most n UTF-8 characters.
size_t ui_utf8_chars(const char* s, size_t n);

// vsnprintf into buf; a text too long for the buffer ends after its last whole UTF-8 character
// instead of in the middle of one. Returns the length written. size 0 writes nothing.
size_t ui_fmt(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
