// LZ4 block decoding for the exefs modules and the shader preparation lists.
//
// The input comes from game files and caches, so it is never trusted: every literal run and match
// is checked against both ends before a byte moves, and decoding stops at the first sequence that
// does not fit, keeping what was written so far. Nothing is ever written past dst + cap, not even
// scratch bytes, because the loader decodes straight into a segment whose neighbour is live data.
#include <cstring>

#include "guest/code/loader.h"

namespace {

// Reads a 255-continued length extension. False when the input ends inside it.
inline bool read_ext(const u8*& ip, const u8* iend, size_t& len) {
    for (;;) {
        if (ip >= iend) return false;
        u8 b = *ip++;
        len += b;
        if (b != 255) return true;
    }
}

}  // namespace

size_t rt_lz4_decompress(const void* src, size_t srclen, void* dst, size_t cap) {
    if (srclen == 0) return 0;
    const u8* ip = static_cast<const u8*>(src);
    const u8* const iend = ip + srclen;
    u8* op = static_cast<u8*>(dst);
    u8* const ostart = op;
    u8* const oend = op + cap;

    while (ip < iend) {
        const unsigned token = *ip++;

        // Literals.
        size_t lit = token >> 4;
        if (lit == 15 && !read_ext(ip, iend, lit)) break;
        const size_t in_left = (size_t)(iend - ip);
        const size_t out_left = (size_t)(oend - op);
        if (lit > in_left || lit > out_left) break;
        if (lit <= 16 && in_left >= 16 && out_left >= 16) {
            // Fixed-size copy: the bytes beyond lit are rewritten by what follows or lie past
            // the reported length, and both buffers have room for all 16.
            memcpy(op, ip, 16);
        } else {
            memcpy(op, ip, lit);
        }
        op += lit;
        ip += lit;
        if (ip == iend) break;  // the last sequence carries literals only

        // Match.
        if (iend - ip < 2) break;
        const size_t off = (size_t)ip[0] | ((size_t)ip[1] << 8);
        ip += 2;
        size_t ml = token & 15;
        if (ml == 15 && !read_ext(ip, iend, ml)) break;
        ml += 4;
        // An offset of 0 would copy bytes that were never written.
        if (off == 0 || off > (size_t)(op - ostart)) break;
        const size_t room = (size_t)(oend - op);
        if (ml > room) break;

        const u8* m = op - off;
        if (off >= 16 && room >= ml + 16) {
            // Chunks of 16 never overlap their source at this distance; the tail of the last
            // chunk stays inside the output and is rewritten by later sequences.
            u8* const end = op + ml;
            do {
                memcpy(op, m, 16);
                op += 16;
                m += 16;
            } while (op < end);
            op = end;
        } else if (off >= 8 && room >= ml + 8) {
            u8* const end = op + ml;
            do {
                memcpy(op, m, 8);
                op += 8;
                m += 8;
            } while (op < end);
            op = end;
        } else {
            // Overlapping match: the pattern repeats with period off. Copying from the fixed
            // start doubles the copied span each round and never reads an unwritten byte.
            u8* const from = op - off;
            while (ml > 0) {
                size_t span = (size_t)(op - from);
                size_t n = span < ml ? span : ml;
                memcpy(op, from, n);
                op += n;
                ml -= n;
            }
        }
    }
    return (size_t)(op - ostart);
}
