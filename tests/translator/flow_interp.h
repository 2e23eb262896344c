// Reference model of the flow-control subset of Maxwell compute code, for the differential tests
// of the translator: it runs one thread (lane) of an assembled program word by word and says
// what that thread stores to guest memory. It models the per-thread behaviour the translated
// state machine must have: the three convergence stacks of 16 entries (SSY/SYNC, PBK/BRK,
// PCNT/CONT), relative and indexed branches, guards, EXIT, and the iteration budget of the
// state machine's loop, which ends a thread stuck in a loop after 100,000 taken jumps.
//
// It knows only the few data instructions the flow tests use (S2R, MOV32I, IADD, IADD32I,
// IMUL32I, ISETP, LDC from buffer 1, 32-bit LDG/STG with 32-bit addresses, NOP); any other word
// throws, so a test program cannot silently leave the model's ground.
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "plat/types.h"

namespace flowref {

// Taken jumps after which the translated loop gives up on a thread.
constexpr u32 kJumpBudget = 100000;

enum class End {
    Exit,     // an EXIT ran
    FellOff,  // ran past the last instruction
    NoCase,   // jumped to a pc that is no instruction of the program
    Budget,   // the iteration budget ran out
};

inline const char* end_name(End e) {
    switch (e) {
        case End::Exit: return "exit";
        case End::FellOff: return "fell off the end";
        case End::NoCase: return "jump to no instruction";
        case End::Budget: return "iteration budget";
    }
    return "?";
}

struct Code {
    std::vector<u64> words;  // from the first scheduling word on
    u32 end = 0;             // index of the first word that is not run
    std::vector<u8> c1;      // constant buffer 1
};

namespace detail {

inline u64 bits(u64 w, int lo, int n) { return (w >> lo) & ((n >= 64) ? ~0ull : ((1ull << n) - 1)); }
inline i32 sext(u64 v, int n) { return static_cast<i32>(static_cast<u32>(v << (32 - n))) >> (32 - n); }
inline i32 off24(u64 w) { return sext(bits(w, 20, 24), 24); }
inline bool ctrl_index(u32 i) { return (i & 3) == 0; }
inline u32 op12(u64 w) { return static_cast<u32>(w >> 52); }  // flow opcodes: the top 12 bits
inline u32 op16(u64 w) { return static_cast<u32>(w >> 48); }
inline u32 op13(u64 w) { return op16(w) & 0xFFF8; }
[[noreturn]] inline void unhandled(u64 w, u32 pc, const char* why) {
    char buf[128];
    snprintf(buf, sizeof buf, "reference model: %s: word %016llx at %#x", why, static_cast<unsigned long long>(w), pc);
    throw std::runtime_error(buf);
}

}  // namespace detail

// The instruction words of a compute image without header: the program ends before the first
// zero word above index 4 or before the first branch to itself.
inline Code load(const std::vector<u8>& code, u32 code_bytes, const std::vector<u8>& c1) {
    using namespace detail;
    Code c;
    c.words.resize(code_bytes / 8);
    std::memcpy(c.words.data(), code.data(), c.words.size() * 8);
    c.c1 = c1;
    c.end = static_cast<u32>(c.words.size());
    bool any = false;
    for (u32 i = 1; i < c.words.size(); ++i) {
        if (ctrl_index(i)) continue;
        u64 w = c.words[i];
        if ((w == 0 && i > 4) || (any && op12(w) == 0xE24 && off24(w) == -8)) {
            c.end = i;
            break;
        }
        any = true;
    }
    return c;
}

struct LaneResult {
    End end = End::FellOff;
    u32 jumps = 0;
};

// Runs thread `tid` over `gmem` (guest memory from address 0, 32-bit words).
inline LaneResult run_lane(const Code& code, u32 tid, std::vector<u32>& gmem) {
    using namespace detail;
    u32 r[256] = {};
    bool p[8] = {false, false, false, false, false, false, false, true};
    u32 stk[3][16] = {};
    u32 depth[3] = {0, 0, 0};
    LaneResult res;

    auto R = [&](u32 i) { return i == 255 ? 0u : r[i]; };
    auto W = [&](u32 i, u32 v) {
        if (i != 255) r[i] = v;
    };
    auto mem = [&](u32 addr, u64 w, u32 pc) -> u32& {
        if ((addr & 3) || addr / 4 >= gmem.size()) unhandled(w, pc, "guest access outside the window");
        return gmem[addr / 4];
    };
    // A relative target skips a scheduling word it lands on.
    auto rel = [](u32 pc, u64 w) {
        u32 t = pc + 8 + static_cast<u32>(off24(w));
        if (static_cast<i32>(t) >= 0 && t % 32 == 0) t += 8;
        return t;
    };

    u32 i = 1;
    for (;;) {
        if (i >= code.end) {
            res.end = End::FellOff;
            return res;
        }
        if (ctrl_index(i)) {
            ++i;
            continue;
        }
        const u64 w = code.words[i];
        const u32 pc = i * 8;
        u32 next = i + 1;
        bool jumped = false;
        u32 target = 0;
        auto jump = [&](u32 t) {
            jumped = true;
            target = t;
        };

        const u32 o12 = op12(w), o13 = op13(w), o16 = op16(w);
        const bool bit5 = bits(w, 5, 1);
        const bool is_push = (o12 == 0xE29 || o12 == 0xE2A || o12 == 0xE2B) && !bit5;
        // Flow words whose condition-code test is 28 never run.
        const bool cc_never = (o12 == 0xE30 || o12 == 0xE32 || o12 == 0xE33 || o12 == 0xE34 || o12 == 0xE35 ||
                               (o12 == 0xE24 && !bit5) || o13 == 0xF0F8) &&
                              bits(w, 0, 5) == 28;
        const u32 g = static_cast<u32>(bits(w, 16, 3));
        const bool gneg = bits(w, 19, 1);
        const bool guard = !cc_never && (p[g] != gneg);

        if (is_push) {
            // Pushes do not look at their guard.
            const int k = o12 == 0xE29 ? 0 : o12 == 0xE2A ? 1 : 2;
            if (depth[k] >= 16) unhandled(w, pc, "stack overflow");
            stk[k][depth[k]++] = rel(pc, w);
        } else if (!guard) {
            // not executed
        } else if (o12 == 0xE30) {
            res.end = End::Exit;
            return res;
        } else if (o12 == 0xE24 && !bit5) {
            jump(rel(pc, w));
        } else if (o12 == 0xE25 && !bit5) {  // BRX
            u32 t = pc + 8 + R(static_cast<u32>(bits(w, 8, 8))) + static_cast<u32>(off24(w));
            if (((t >> 3) & 3) == 0) t += 8;
            jump(t);
        } else if (o13 == 0xF0F8 || o12 == 0xE34) {  // SYNC, BRK: pop
            const int k = o13 == 0xF0F8 ? 0 : 1;
            if (depth[k] == 0) unhandled(w, pc, "pop of an empty stack");
            jump(stk[k][--depth[k]]);
        } else if (o12 == 0xE35) {  // CONT: peek
            if (depth[2] == 0) unhandled(w, pc, "peek of an empty stack");
            jump(stk[2][depth[2] - 1]);
        } else if (o13 == 0xF0C8) {  // S2R
            const u32 sr = static_cast<u32>(bits(w, 20, 8));
            if (sr != 33) unhandled(w, pc, "system register");
            W(static_cast<u32>(bits(w, 0, 8)), tid);
        } else if ((o16 & 0xFFF0) == 0x0100) {  // MOV32I
            W(static_cast<u32>(bits(w, 0, 8)), static_cast<u32>(bits(w, 20, 32)));
        } else if ((w >> 57) == 0x0E) {  // IADD32I
            if (bits(w, 52, 2)) unhandled(w, pc, "carry forms");
            u32 a = R(static_cast<u32>(bits(w, 8, 8)));
            if (bits(w, 56, 1)) a = 0u - a;
            W(static_cast<u32>(bits(w, 0, 8)), a + static_cast<u32>(bits(w, 20, 32)));
        } else if ((w >> 56) == 0x1F) {  // IMUL32I
            W(static_cast<u32>(bits(w, 0, 8)), R(static_cast<u32>(bits(w, 8, 8))) * static_cast<u32>(bits(w, 20, 32)));
        } else if (o13 == 0x5C10 || (o16 & 0xFEF8) == 0x3810 || ((o16 & 0xFFF0) == 0x5B60 || (o16 & 0xFEF0) == 0x3660)) {
            // IADD and ISETP, register or immediate B.
            const bool immb = (o16 & 0xF000) == 0x3000;
            const u32 b = immb ? static_cast<u32>(sext(bits(w, 20, 19) | (bits(w, 56, 1) << 19), 20))
                               : R(static_cast<u32>(bits(w, 20, 8)));
            const u32 a = R(static_cast<u32>(bits(w, 8, 8)));
            if (o13 == 0x5C10 || (o16 & 0xFEF8) == 0x3810) {
                if (bits(w, 43, 1) || bits(w, 47, 1)) unhandled(w, pc, "carry forms");
                const u32 na = bits(w, 49, 1) ? 0u - a : a, nb = bits(w, 48, 1) ? 0u - b : b;
                W(static_cast<u32>(bits(w, 0, 8)), na + nb);
            } else {
                const u32 c = static_cast<u32>(bits(w, 49, 3));
                const bool sgn = bits(w, 48, 1);
                const i64 x = sgn ? static_cast<i64>(static_cast<i32>(a)) : static_cast<i64>(a);
                const i64 y = sgn ? static_cast<i64>(static_cast<i32>(b)) : static_cast<i64>(b);
                bool cmp = false;
                switch (c) {
                    case 0: cmp = false; break;
                    case 1: cmp = x < y; break;
                    case 2: cmp = x == y; break;
                    case 3: cmp = x <= y; break;
                    case 4: cmp = x > y; break;
                    case 5: cmp = x != y; break;
                    case 6: cmp = x >= y; break;
                    default: cmp = true; break;
                }
                const u32 ppi = static_cast<u32>(bits(w, 39, 3));
                const bool pp = p[ppi] != static_cast<bool>(bits(w, 42, 1));
                const u32 comb = static_cast<u32>(bits(w, 45, 2));
                auto combine = [&](bool v) { return comb == 0 ? (v && pp) : comb == 1 ? (v || pp) : (v != pp); };
                const u32 pd = static_cast<u32>(bits(w, 3, 3)), pd2 = static_cast<u32>(bits(w, 0, 3));
                const bool v1 = combine(cmp), v2 = combine(!cmp);
                if (pd != 7) p[pd] = v1;
                if (pd2 != 7) p[pd2] = v2;
            }
        } else if (o13 == 0xEF90) {  // LDC
            if (bits(w, 36, 5) != 1 || bits(w, 48, 3) == 5) unhandled(w, pc, "only 32-bit words of buffer 1");
            const u32 off = R(static_cast<u32>(bits(w, 8, 8))) + static_cast<u32>(bits(w, 20, 16));
            if (off % 4 || off + 4 > code.c1.size()) unhandled(w, pc, "constant read outside buffer 1");
            u32 v;
            std::memcpy(&v, code.c1.data() + off, 4);
            W(static_cast<u32>(bits(w, 0, 8)), v);
        } else if ((o16 & 0xFFF0) == 0xEED0) {  // LDG / STG
            if (bits(w, 48, 3) != 4 || bits(w, 45, 1)) unhandled(w, pc, "only 32-bit accesses with 32-bit addresses");
            const u32 ra = static_cast<u32>(bits(w, 8, 8));
            const u32 addr = R(ra) + static_cast<u32>(off24(w));
            const u32 rd = static_cast<u32>(bits(w, 0, 8));
            if (bits(w, 51, 1)) mem(addr, w, pc) = R(rd);
            else W(rd, mem(addr, w, pc));
        } else if (o13 == 0x50B0) {  // NOP
        } else {
            unhandled(w, pc, "instruction outside the modelled subset");
        }

        if (jumped) {
            // Each taken jump starts a new iteration of the translated loop.
            if (++res.jumps >= kJumpBudget) {
                res.end = End::Budget;
                return res;
            }
            if (target < 8 || target % 8 || target / 8 >= code.end || ctrl_index(target / 8)) {
                res.end = End::NoCase;
                return res;
            }
            next = target / 8;
        }
        i = next;
    }
}

}  // namespace flowref
