/*
 * Turns a format string and its arguments into length-limited text and sends it to standard error
 * with plain write calls. fatal_fmt and fatal_say only collect the arguments; fatal_vfmt does the
 * work in one pass over the format, adding each character through Out. Nothing is kept between
 * calls, so threads can format at the same time as long as each has its own buffer.
 */
#include "core/fatal_fmt.h"

#include <cerrno>
#include <unistd.h>

namespace {

// Characters that don't fit are dropped and not counted, so len is the stored length, unlike
// snprintf's result. One byte stays free for the terminator: a size of 8 holds 7 characters.
struct Out {
    char* buf;
    size_t size;
    size_t len;
    void put(char c) {
        if (len + 1 < size) buf[len++] = c;
    }
    void pad(char c, int n) {
        for (int i = 0; i < n; i++) put(c);
    }
};

// A negative max means no limit. The limit is tested before s[n] is read, so "%.36s" also works on
// text without a terminator in its first 36 bytes.
size_t str_len(const char* s, int max) {
    size_t n = 0;
    while ((max < 0 || n < (size_t)max) && s[n]) n++;
    return n;
}

}  // namespace

size_t fatal_vfmt(char* buf, size_t size, const char* fmt, va_list ap) {
    Out o{buf, size, 0};
    if (size == 0) return 0;
    for (const char* f = fmt; *f; f++) {
        if (*f != '%') {
            o.put(*f);
            continue;
        }
        f++;
        bool left = false, zero = false, alt = false;
        for (;; f++) {
            if (*f == '-') left = true;
            else if (*f == '0') zero = true;
            else if (*f == '#') alt = true;
            else break;
        }
        int width = 0;
        while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
        int prec = -1;
        if (*f == '.') {
            f++;
            prec = 0;
            while (*f >= '0' && *f <= '9') prec = prec * 10 + (*f++ - '0');
        }
        int longs = 0;
        while (*f == 'l') {
            longs++;
            f++;
        }
        char conv = *f;
        // The format ended inside a conversion. Leaving the loop matters, as its f++ would step
        // past the terminator.
        if (conv == 0) break;
        if (conv == '%') {
            o.put('%');
            continue;
        }
        if (conv == 's' || conv == 'c') {
            char one[2] = {0, 0};
            const char* s;
            if (conv == 'c') {
                one[0] = (char)va_arg(ap, int);
                s = one;
            } else {
                s = va_arg(ap, const char*);
                if (!s) s = "(null)";
            }
            int n = (int)str_len(s, conv == 'c' ? 1 : prec);
            if (!left) o.pad(' ', width - n);
            for (int i = 0; i < n; i++) o.put(s[i]);
            if (left) o.pad(' ', width - n);
            continue;
        }
        // Integers.
        unsigned long long v;
        bool neg = false;
        if (conv == 'd' || conv == 'i') {
            long long sv = longs >= 2 ? va_arg(ap, long long) : longs == 1 ? va_arg(ap, long) : va_arg(ap, int);
            neg = sv < 0;
            // Negating as unsigned keeps the most negative value well defined, where -sv would
            // overflow.
            v = neg ? 0ull - (unsigned long long)sv : (unsigned long long)sv;
        } else {
            v = longs >= 2 ? va_arg(ap, unsigned long long)
                : longs == 1 ? va_arg(ap, unsigned long)
                             : va_arg(ap, unsigned int);
        }
        unsigned base = (conv == 'x' || conv == 'X' || conv == 'p') ? 16 : 10;
        const char* digits = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        char tmp[24];
        int n = 0;
        do {
            tmp[n++] = digits[v % base];
            v /= base;
        } while (v);
        // Like printf, "%#x" adds its prefix only to non-zero values.
        bool prefix = alt && base == 16 && !(n == 1 && tmp[0] == '0');
        int body = n + (neg ? 1 : 0) + (prefix ? 2 : 0);
        // Spaces go before the sign or prefix, zeros after it: -42 with "%06d" has a body of 3,
        // giving "-", three zeros, then "42".
        if (!left && !zero) o.pad(' ', width - body);
        if (neg) o.put('-');
        if (prefix) {
            o.put('0');
            o.put(conv == 'X' ? 'X' : 'x');
        }
        if (!left && zero) o.pad('0', width - body);
        while (n) o.put(tmp[--n]);
        if (left) o.pad(' ', width - body);
    }
    o.buf[o.len] = 0;
    return o.len;
}

size_t fatal_fmt(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    size_t n = fatal_vfmt(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

void fatal_write(const char* text, size_t len) {
    while (len > 0) {
        ssize_t w = write(2, text, len);
        // An interrupted write is repeated; any other error, or a write of nothing, drops the rest
        // so the crash path cannot loop here.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text += w;
        len -= (size_t)w;
    }
}

void fatal_say(const char* fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    size_t n = fatal_vfmt(line, sizeof line, fmt, ap);
    va_end(ap);
    fatal_write(line, n);
}
