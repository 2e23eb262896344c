/*
 * Formats text into bounded buffers and reads on/off switches from the environment. Log lines go
 * to descriptor 2, while the other text helpers fill a caller's buffer and differ on long text:
 * cut it, append what fits, or refuse it. The cached switches keep their answer in an int the
 * caller owns.
 */
#include "plat/log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

void rt_vlog(const char* fmt, va_list ap) {
    char buf[2048];
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) return;
    // vsnprintf returns the untruncated length: for 3000, 2047 bytes are written.
    size_t len = (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1;
    // A truncated line still ends with a line break so the next line starts clean.
    if ((size_t)n >= sizeof buf && len > 0) buf[len - 1] = '\n';
    const char* p = buf;
    while (len > 0) {
        ssize_t w = write(2, p, len);
        // An interrupted write is retried and a partial one continued; other errors drop the rest.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        len -= (size_t)w;
    }
}

void rt_log(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    rt_vlog(fmt, ap);
    va_end(ap);
}

bool rt_vmsg(char* buf, size_t size, const char* fmt, va_list ap) {
    if (buf && size) vsnprintf(buf, size, fmt, ap);
    return false;
}

bool rt_msg(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    rt_vmsg(buf, size, fmt, ap);
    va_end(ap);
    return false;
}

void RtText::add(const char* fmt, ...) {
    if (!size || len + 1 >= size) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + len, size - len, fmt, ap);
    va_end(ap);
    // With size 10 and len 6, adding 8 characters sets len to 9, the terminator's place.
    if (n > 0) len = len + (size_t)n < size ? len + (size_t)n : size - 1;
}

bool rt_fmt_whole(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    if (n >= 0 && (size_t)n < size) return true;
    if (size) buf[0] = 0;
    errno = ENAMETOOLONG;
    return false;
}

bool rt_env_on(const char* name) {
    const char* s = getenv(name);
    // Only exactly "0" is off; "00" counts as on.
    return s && *s && strcmp(s, "0") != 0;
}

namespace {

bool env_cached(int* cache, const char* name, bool (*read)(const char*)) {
    // The cache must start negative. Racing threads may both read the environment, which is
    // harmless while it stays unchanged.
    int v = __atomic_load_n(cache, __ATOMIC_RELAXED);
    if (v < 0) {
        v = read(name) ? 1 : 0;
        __atomic_store_n(cache, v, __ATOMIC_RELAXED);
    }
    return v != 0;
}

bool env_present(const char* name) { return getenv(name) != nullptr; }

}  // namespace

bool rt_env_flag(int* cache, const char* name) { return env_cached(cache, name, rt_env_on); }

bool rt_env_set_flag(int* cache, const char* name) { return env_cached(cache, name, env_present); }
