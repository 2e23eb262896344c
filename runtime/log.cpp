#include "runtime/log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

void rt_vlog(const char* fmt, va_list ap) {
    char buf[2048];
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) return;
    size_t len = (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1;
    // A truncated line still ends with a line break so the next line starts clean.
    if ((size_t)n >= sizeof buf && len > 0) buf[len - 1] = '\n';
    const char* p = buf;
    while (len > 0) {
        ssize_t w = write(2, p, len);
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

bool rt_env_flag(int* cache, const char* name) {
    int v = __atomic_load_n(cache, __ATOMIC_RELAXED);
    if (v < 0) {
        const char* s = getenv(name);
        v = (s && *s && strcmp(s, "0") != 0) ? 1 : 0;
        __atomic_store_n(cache, v, __ATOMIC_RELAXED);
    }
    return v != 0;
}
