// A small printf-like formatter for the crash path.
//
// Crash reports are written from signal handlers, where the C library's formatted output may take
// locks or allocate. This formatter touches nothing but its arguments and the caller's buffer.
// It understands the subset the crash path uses: %d %u %x %s %c %%, the flags '-', '0' and '#',
// a field width, a precision for %s, and the length prefixes l and ll.
#pragma once
#include <cstdarg>
#include <cstddef>

// Formats into buf (always terminated when size > 0, cut at size - 1); returns the length written.
size_t fatal_vfmt(char* buf, size_t size, const char* fmt, va_list ap);
size_t fatal_fmt(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Formats one line of at most 1023 characters and hands it to standard error in one write.
void fatal_say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes text to standard error as it stands, retrying short writes.
void fatal_write(const char* text, size_t len);
