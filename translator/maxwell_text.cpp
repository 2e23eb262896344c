// Text buffers and the formatting every emitter goes through. A translation formats tens of
// thousands of short pieces, so the plain conversions the emitters use (%s %c %d %i %u %x %X with
// a width, zero padding and the l, ll, z sizes; %.Ns; %%) are formatted here directly, with the
// same output as vsnprintf; a format with anything else goes to vsnprintf as a whole.
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>

#include "translator/maxwell_internal.h"

namespace {

// Output that appends to a text buffer.
struct BufSink {
    TextBuf* b;
    void put(const char* s, size_t n) { tb_put(b, s, n); }
    void fill(char c, size_t n) {
        tb_grow(b, b->len + n + 1);
        memset(b->p + b->len, c, n);
        b->len += n;
        b->p[b->len] = 0;
    }
};

// Output into a fixed array, cut at its end as snprintf cuts; counts the full length.
struct ArraySink {
    char* p;
    size_t room;  // bytes left before the NUL's place
    size_t total = 0;
    void put(const char* s, size_t n) {
        size_t k = n < room ? n : room;
        memcpy(p, s, k);
        p += k;
        room -= k;
        total += n;
    }
    void fill(char c, size_t n) {
        size_t k = n < room ? n : room;
        memset(p, c, k);
        p += k;
        room -= k;
        total += n;
    }
};

struct Spec {
    bool zero = false;
    int width = 0;
    int precision = -1;
    int size = 0;  // 0 int, 1 long, 2 long long, 3 size_t
    char conv = 0;
};

// Reads one conversion after its '%'; false for what the direct path leaves to vsnprintf.
bool parse_spec(const char** f, va_list* ap, Spec* s) {
    const char* p = *f;
    if (*p == '0') s->zero = true, p++;
    if (*p == '*') {
        s->width = va_arg(*ap, int);
        if (s->width < 0) return false;
        p++;
    } else {
        while (*p >= '0' && *p <= '9') s->width = s->width * 10 + (*p++ - '0');
    }
    if (*p == '.') {
        p++;
        s->precision = 0;
        if (*p == '*') {
            s->precision = va_arg(*ap, int);
            p++;
        } else {
            while (*p >= '0' && *p <= '9') s->precision = s->precision * 10 + (*p++ - '0');
        }
    }
    if (*p == 'l') s->size = 1, p++;
    if (*p == 'l') s->size = 2, p++;
    if (*p == 'z' && s->size == 0) s->size = 3, p++;
    s->conv = *p++;
    *f = p;
    bool is_int = s->conv == 'd' || s->conv == 'i' || s->conv == 'u' || s->conv == 'x' || s->conv == 'X';
    if (is_int) return s->precision < 0;
    if (s->conv == 's') return !s->zero;
    if (s->conv == 'c') return !s->zero && s->precision < 0 && s->size == 0;
    return s->conv == '%' && !s->zero && s->width == 0 && s->precision < 0 && s->size == 0;
}

template <typename Sink>
void put_int(Sink* out, const Spec& s, va_list* ap) {
    bool is_signed = s.conv == 'd' || s.conv == 'i';
    u64 mag;
    bool neg = false;
    if (is_signed) {
        long long v = s.size == 2   ? va_arg(*ap, long long)
                      : s.size == 1 ? va_arg(*ap, long)
                      : s.size == 3 ? (long long)va_arg(*ap, ssize_t)
                                    : va_arg(*ap, int);
        neg = v < 0;
        mag = neg ? 0 - (u64)v : (u64)v;
    } else {
        mag = s.size == 2   ? va_arg(*ap, unsigned long long)
              : s.size == 1 ? va_arg(*ap, unsigned long)
              : s.size == 3 ? va_arg(*ap, size_t)
                            : va_arg(*ap, unsigned);
    }
    char digits[24];
    char* e = digits + sizeof digits;
    char* d = e;
    if (s.conv == 'x' || s.conv == 'X') {
        const char* hex = s.conv == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
        do *--d = hex[mag & 15]; while (mag >>= 4);
    } else {
        do *--d = (char)('0' + mag % 10); while (mag /= 10);
    }
    size_t n = (size_t)(e - d) + neg;
    size_t pad = (size_t)s.width > n ? (size_t)s.width - n : 0;
    if (!s.zero) out->fill(' ', pad);
    if (neg) out->put("-", 1);
    if (s.zero) out->fill('0', pad);
    out->put(d, (size_t)(e - d));
}

template <typename Sink>
void put_str(Sink* out, const Spec& s, const char* v) {
    if (!v) v = "(null)";
    size_t n = s.precision >= 0 ? strnlen(v, (size_t)s.precision) : strlen(v);
    if ((size_t)s.width > n) out->fill(' ', (size_t)s.width - n);
    out->put(v, n);
}

// Formats fmt into out; false (with ap partly read) when fmt needs vsnprintf.
template <typename Sink>
bool format(Sink* out, const char* fmt, va_list* ap) {
    for (const char* f = fmt;;) {
        const char* pct = strchr(f, '%');
        if (!pct) {
            out->put(f, strlen(f));
            return true;
        }
        out->put(f, (size_t)(pct - f));
        f = pct + 1;
        Spec s;
        if (!parse_spec(&f, ap, &s)) return false;
        if (s.conv == '%') {
            out->put("%", 1);
        } else if (s.conv == 's') {
            put_str(out, s, va_arg(*ap, const char*));
        } else if (s.conv == 'c') {
            char c = (char)va_arg(*ap, int);
            if (s.width > 1) out->fill(' ', (size_t)s.width - 1);
            out->put(&c, 1);
        } else {
            put_int(out, s, ap);
        }
    }
}

}  // namespace

void tb_grow(TextBuf* b, size_t need) {
    if (need <= b->cap) return;
    size_t cap = need * 2;
    char* p = (char*)realloc(b->p, cap);
    if (!p) abort();
    b->p = p;
    b->cap = cap;
}

void tb_free(TextBuf* b) {
    free(b->p);
    *b = TextBuf{};
}

namespace {

// The largest scratch buffer kept: a rare huge stage does not hold its memory for good.
constexpr size_t SCRATCH_KEEP_MAX = 8u << 20;

struct Scratch {
    TextBuf b[TB_SCRATCH_COUNT];
    ~Scratch() {
        for (TextBuf& t : b) tb_free(&t);
    }
};
thread_local Scratch t_scratch;

}  // namespace

TextBuf tb_scratch_take(int k) {
    TextBuf b = t_scratch.b[k];
    t_scratch.b[k] = TextBuf{};
    b.len = 0;
    if (b.p) b.p[0] = 0;
    return b;
}

void tb_scratch_give(int k, TextBuf* b) {
    tb_free(&t_scratch.b[k]);
    if (b->cap > SCRATCH_KEEP_MAX) tb_free(b);
    t_scratch.b[k] = *b;
    *b = TextBuf{};
}

int vsp(TextBuf* b, const char* fmt, va_list ap) {
    size_t start = b->len;
    va_list ap2;
    va_copy(ap2, ap);
    BufSink sink{b};
    if (format(&sink, fmt, &ap2)) {
        va_end(ap2);
        return (int)(b->len - start);
    }
    va_end(ap2);
    b->len = start;
    if (b->p) b->p[start] = 0;
    va_copy(ap2, ap);
    size_t room = b->cap - b->len;
    int n = vsnprintf(b->p ? b->p + b->len : nullptr, b->p ? room : 0, fmt, ap);
    if (n < 0) {
        va_end(ap2);
        return 0;
    }
    if ((size_t)n + 1 > room) {
        tb_grow(b, b->len + (size_t)n + 1);
        vsnprintf(b->p + b->len, b->cap - b->len, fmt, ap2);
    }
    va_end(ap2);
    b->len += (size_t)n;
    return n;
}

int sp(TextBuf* b, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsp(b, fmt, ap);
    va_end(ap);
    return n;
}

int fmt_to(char* buf, size_t n, const char* fmt, ...) {
    va_list ap, ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    int r;
    ArraySink sink{buf, n ? n - 1 : 0};
    if (format(&sink, fmt, &ap2)) {
        if (n) *sink.p = 0;
        r = (int)sink.total;
    } else {
        r = vsnprintf(buf, n, fmt, ap);
    }
    va_end(ap2);
    va_end(ap);
    return r;
}
