// maxwell_translate: locate and copy the instruction words, the prepass (end of program, local
// memory size, labels, jump tables, static convergence stacks), the choice of control-flow frame
// and the emission loop. The GLSL passes that finish the text live in maxwell_glsl.cpp.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "plat/log.h"
#include "translator/maxwell_internal.h"

// Turns a block of Maxwell shader machine code into shader text held in a heap-allocated
// XlatResult. One XlatCtx carries the stage, the word tables and the output buffer from step to
// step, while a Program local to maxwell_translate owns the vectors that the context points into.
// The order is fixed: words are copied before labels are marked, labels and jump tables must exist
// before the stack analysis follows paths, and structuring needs the pop targets that analysis
// resolves. An error sets a flag on the context, and the remaining stages are skipped. maxwell_cfg
// and the stack counters are process-wide and outlive a translation.
MaxwellConfig maxwell_cfg;

// Puts the cached switches back to the unread mark, so the next xlat_env call asks the environment
// again. Without it, a variable changed after the first translation has no effect.
void maxwell_config_reread_env() {
    MaxwellConfig& c = maxwell_cfg;
    c.env_static_stacks = c.env_structure = c.env_structure_brx = c.env_brx_all_labels =
        c.env_save_msl = c.env_exact_h2f = c.env_push_cb = c.env_push_vs = c.env_inline_c1 =
            c.env_ao_no_grid = MAXWELL_ENV_UNREAD;
}

// ---------------------------------------------------------------------------------------------
// The error path

void fail(XlatCtx* x, const char* fmt, ...) {
    // The first error wins, so a follow-up failure cannot overwrite the message that explains it.
    // Nothing is unwound here; callers have to test x->failed themselves.
    if (x->failed) return;
    x->failed = true;
    va_list ap;
    va_start(ap, fmt);
    rt_vmsg(x->res->error, sizeof x->res->error, fmt, ap);
    va_end(ap);
}

// ---------------------------------------------------------------------------------------------
// Environment switches

static void read_env(int* v, const char* name, bool any_set_is_on) {
    // A value already cached is kept, including the mark for an absent variable. With
    // any_set_is_on even "0" turns the switch on; otherwise the text goes through atoi, so "2"
    // gives 1 while "0", "-1" and "yes" give 0.
    if (*v != MAXWELL_ENV_UNREAD) return;
    const char* s = getenv(name);
    if (!s) *v = MAXWELL_ENV_ABSENT;
    else if (any_set_is_on) *v = 1;
    else *v = std::max(0, atoi(s)) ? 1 : 0;
}

// Uses the cached environment value if the variable exists, else a default that for some switches
// follows maxwell_cfg. Defaults are applied again on each call, so a change to glsl_structured or
// glsl_push shows at the next call without a reread. Callers share the one static object returned.
const XlatEnv& xlat_env() {
    static XlatEnv e;
    MaxwellConfig& c = maxwell_cfg;
    read_env(&c.env_static_stacks, "YQVUZURA_VK_STATIC_STACKS", false);
    read_env(&c.env_structure, "YQVUZURA_VK_STRUCTURE", false);
    read_env(&c.env_structure_brx, "YQVUZURA_VK_STRUCTURE_BRX", false);
    read_env(&c.env_brx_all_labels, "YQVUZURA_BRX_ALL_LABELS", false);
    read_env(&c.env_save_msl, "YQVUZURA_SAVE_MSL", true);
    read_env(&c.env_exact_h2f, "YQVUZURA_VK_EXACT_H2F", false);
    read_env(&c.env_push_cb, "YQVUZURA_VK_PUSH_CB", false);
    read_env(&c.env_push_vs, "YQVUZURA_VK_PUSH_VS", false);
    read_env(&c.env_inline_c1, "YQVUZURA_VK_INLINE_C1", false);
    read_env(&c.env_ao_no_grid, "YQVUZURA_AO_NO_GRID", true);
    auto pick = [](int v, bool dflt) { return v == MAXWELL_ENV_ABSENT ? dflt : v != 0; };
    e.static_stacks = pick(c.env_static_stacks, c.glsl_structured);
    e.structure = pick(c.env_structure, c.glsl_structured);
    e.structure_brx = pick(c.env_structure_brx, true);
    e.brx_all_labels = pick(c.env_brx_all_labels, false);
    e.save_msl = pick(c.env_save_msl, false);
    e.exact_h2f = pick(c.env_exact_h2f, false);
    e.push_cb = pick(c.env_push_cb, c.glsl_push);
    e.push_vs = pick(c.env_push_vs, true);
    e.inline_c1 = pick(c.env_inline_c1, c.glsl_push);
    e.ao_no_grid = pick(c.env_ao_no_grid, false);
    return e;
}

// ---------------------------------------------------------------------------------------------
// Word classes the prepass looks at

static u32 op12t(u64 w) { return (u32)(w >> 52); }  // top 12 bits
// Words come in groups of four, 32 bytes, led by a scheduling word at indices 0, 4, 8 and so on.
// The first instruction is therefore word 1.
static bool is_ctrl_idx(u32 i) { return (i & 3) == 0; }
static bool bit5(u64 w) { return (w >> 5) & 1; }
static bool is_bra(u64 w) { return op12t(w) == 0xE24 && !bit5(w); }
static bool is_push(u64 w) {
    u32 o = op12t(w);
    return (o == 0xE29 || o == 0xE2A || o == 0xE2B) && !bit5(w);
}
static bool is_sync(u64 w) { return f_op13(w) == 0xF0F8; }
static bool is_brk(u64 w) { return op12t(w) == 0xE34; }
static bool is_cont(u64 w) { return op12t(w) == 0xE35; }
static bool is_brx(u64 w) { return op12t(w) == 0xE25; }
// The guard is four bits from bit 16: 7 is unconditional and 15 is its negation. conditional() is
// also true for 15, so static_stacks filters such words out first.
static bool never(u64 w) { return bits(w, 16, 4) == 15; }
static bool conditional(u64 w) { return bits(w, 16, 4) != 7; }

// The offset counts from the next word. A target on a 32-byte boundary is a scheduling word and
// moves to the instruction after it: pc 0x28 with offset 0x10 gives 0x40, then 0x48. A negative
// result comes back unchanged, so callers must check the range.
u32 branch_target(u32 pc, u64 w) {
    u32 t = pc + 8 + (u32)f_off24(w);
    if ((i32)t >= 0 && (t & 31) == 0) t += 8;
    return t;
}

// ---------------------------------------------------------------------------------------------
// Jump-table search: where the table of the BRX at word `bi` lies in constant buffer 1.

static u32 dest_width(u64 w) {
    // Number of consecutive registers the instruction is taken to write. The 8, 9, C and D opcode
    // groups count as four, the widest case here, so the table search gives up rather than rely on
    // an older load they may have overwritten.
    u32 o13 = f_op13(w);
    u32 sz = bits(w, 48, 3);
    bool ld = o13 == 0xEF40 || o13 == 0xEF90 || ((w >> 52) == 0xEED && !((w >> 51) & 1));
    if (ld) return sz == 5 ? 2 : (sz >= 6 ? 4 : 1);
    if (o13 == 0xEFD8) return bits(w, 47, 2) + 1;
    u32 nib = (u32)(w >> 60);
    if (nib == 0x8 || nib == 0x9 || nib == 0xC || nib == 0xD) return 4;
    return 1;
}

static int brx_table_ldc(const u64* words, u32 bi, u32 nwords, u32* out_index) {
    *out_index = 0;
    // Walks back from the BRX to the instruction that wrote its index register, and accepts a
    // 32-bit load from constant buffer 1. The load's 16-bit immediate is the table's byte offset;
    // -1 means the table is unknown.
    u32 r = f_ra(words[bi]);
    if (r == RZ) return -1;
    u32 seen = 0;
    // The walk ends at word 1 or after 256 instructions, scheduling words not counted.
    for (u32 i = bi; i-- > 1 && seen < 256;) {
        if (is_ctrl_idx(i)) continue;
        u64 w = words[i];
        seen++;
        u32 t = op12t(w);
        // Past a control-flow instruction, the words in front of the BRX need not be the ones that
        // ran before it.
        if (t >= 0xE20 && t <= 0xE35) return -1;
        u32 rd = f_rd(w);
        if (rd == r) {
            if (f_op13(w) != 0xEF90 || bits(w, 36, 5) != 1 || bits(w, 48, 3) != 4) return -1;
            if (seen >= 32) {
                // A branch landing after the load, up to the BRX itself, could reach the jump
                // without running the load. A jump to the load is fine, so the interval leaves out
                // its lower end.
                u32 lo = i * 8, hi = bi * 8;
                for (u32 k = 1; k < nwords; k++) {
                    if (is_ctrl_idx(k)) continue;
                    u64 v = words[k];
                    if (!is_bra(v) && !is_push(v)) continue;
                    u32 tg = branch_target(k * 8, v);
                    if ((i32)tg >= 0 && tg > lo && tg <= hi) return -1;
                }
                *out_index = i;
            }
            return (int)bits(w, 20, 16);
        }
        // A wide write that starts below r can cover it: rd 4 with width 2 writes registers 4 and
        // 5, so r = 5 would come from there and not from an earlier load.
        if (seen >= 33 && rd < r && rd + dest_width(w) > r) return -1;
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Static convergence stacks: give every SYNC, BRK and CONT one fixed target.

namespace {
struct StackEnt {
    u8 kind;  // 0 SSY, 1 PBK, 2 PCNT
    u32 target;
};
struct StackState {
    // Number of live entries. Slots from n up may hold leftovers of popped entries, which is why
    // the comparison stops at n.
    u8 n = 0;
    // 48 slots suffice because static_stacks admits at most 16 entries for each of the three
    // kinds.
    StackEnt e[48];
    bool operator==(const StackState& o) const {
        if (n != o.n) return false;
        for (u32 i = 0; i < n; i++)
            if (e[i].kind != o.e[i].kind || e[i].target != o.e[i].target) return false;
        return true;
    }
};

struct StackCounters {
    // reason[] is indexed by the return code of static_stacks; code 0 is counted in resolved
    // instead.
    u32 analysed, resolved, kept, reason[7];
    u32 struct_tries, struct_kept;
};
StackCounters g_stack_cnt;
}  // namespace

// Returns 0 when resolved, else the reason (1 no label, 2 paths disagree, 3 overflow,
// 4 call / indirect, 5 empty pop, 6 pop target).
static int static_stacks(XlatCtx* x) {
    // Follows the execution paths from word 1 with a simulated stack, driven by a worklist of
    // labels. The stack of the first arrival at a label is kept in `at`; a later arrival with a
    // different one ends the analysis, since a pop further on could then have two targets. A label
    // is queued once, so loops terminate.
    const u64* W = x->words;
    u32 n = x->nwords;
    std::vector<StackState> at(n);
    std::vector<u8> seen(n, 0);
    std::vector<u32> work;
    int reason = 0;
    auto arrive = [&](u32 idx, const StackState& s) -> bool {
        if (!seen[idx]) {
            seen[idx] = 1;
            at[idx] = s;
            work.push_back(idx);
            return true;
        }
        if (!(at[idx] == s)) {
            reason = 2;
            return false;
        }
        return true;
    };
    auto label_of = [&](u32 target, u32* idx) -> bool {
        // A target has to be an aligned word inside the program that find_labels has already
        // marked.
        if ((i32)target < 0 || (target & 7) || target / 8 >= n || !x->label[target / 8]) return false;
        *idx = target / 8;
        return true;
    };
    if (n > 1) arrive(1, StackState{});
    while (!work.empty() && !reason) {
        u32 i = work.back();
        work.pop_back();
        StackState s = at[i];
        // The word taken from the worklist is itself a label. Without this flag the walk would
        // pass it back to arrive, find it seen and stop before doing any work.
        bool first = true;
        while (!reason) {
            if (i >= n) break;
            if (is_ctrl_idx(i)) {
                i++;
                continue;
            }
            // Falling into a label is an arrival like a jump. The label's own worklist entry
            // carries on from there, so its code is not walked twice.
            if (!first && x->label[i]) {
                arrive(i, s);
                break;
            }
            first = false;
            u64 w = W[i];
            u32 pc = i * 8;
            if (never(w)) {
                i++;
                continue;
            }
            u32 t = op12t(w), tidx;
            if ((t == 0xE29 || t == 0xE2A || t == 0xE2B)) {
                if (!bit5(w)) {
                    u8 kind = (u8)(t - 0xE29);
                    u32 cnt = 0;
                    // The limit is per kind, and 3 times 16 is the size of the entry array, so the
                    // push below cannot overrun it.
                    for (u32 k = 0; k < s.n; k++) cnt += s.e[k].kind == kind;
                    if (cnt >= 16) {
                        reason = 3;
                        break;
                    }
                    s.e[s.n++] = StackEnt{kind, branch_target(pc, w)};
                }
                i++;
                continue;
            }
            if (is_sync(w) || is_brk(w) || is_cont(w)) {
                u8 kind = is_sync(w) ? 0 : is_brk(w) ? 1 : 2;
                int top = -1;
                // A pop takes the nearest entry of its own kind and discards whatever lies above
                // it.
                for (int k = s.n - 1; k >= 0; k--)
                    if (s.e[k].kind == kind) {
                        top = k;
                        break;
                    }
                if (top < 0) {
                    reason = 5;
                    break;
                }
                u32 tg = s.e[top].target;
                // Zero means no target is recorded yet; it cannot be a real one, as word 0 is a
                // scheduling word.
                if (x->pop_target[i] && x->pop_target[i] != tg) {
                    reason = 6;
                    break;
                }
                x->pop_target[i] = tg;
                StackState ns = s;
                // CONT keeps its entry because the loop may go round again, while SYNC and BRK
                // remove theirs. With PBK, PCNT, SSY on the stack, CONT leaves two entries and BRK
                // leaves none.
                ns.n = (u8)(kind == 2 ? top + 1 : top);
                if (!label_of(tg, &tidx)) {
                    reason = 1;
                    break;
                }
                if (!arrive(tidx, ns)) break;
                // If the guard can fail, the walk goes on with s, the stack from before the pop;
                // the popped copy went to the target.
                if (!conditional(w)) break;
                i++;
                continue;
            }
            if (t == 0xE30) {
                // An unguarded exit ends this path; a guarded one falls through with the stack
                // unchanged.
                if (!conditional(w)) break;
                i++;
                continue;
            }
            if (t == 0xE24 && !bit5(w)) {
                if (!label_of(branch_target(pc, w), &tidx)) {
                    reason = 1;
                    break;
                }
                if (!arrive(tidx, s)) break;
                if (!conditional(w)) break;
                i++;
                continue;
            }
            if (t == 0xE25) {
                // A BRX can be followed when find_labels recorded its table. Without one its
                // successors are unknown and the stacks cannot be resolved.
                const BrxTable* tb = nullptr;
                for (int k = 0; k < x->brx_count; k++)
                    if (x->brx[k].word == i) tb = &x->brx[k];
                if (!tb || bit5(w)) {
                    reason = 4;
                    break;
                }
                for (int k = 0; k < tb->count && !reason; k++) {
                    if (!label_of(tb->target[k], &tidx)) {
                        reason = 1;
                        break;
                    }
                    arrive(tidx, s);
                }
                if (reason || !conditional(w)) break;
                i++;
                continue;
            }
            if (t == 0xE32 || t == 0xE31 || t == 0xE28 || t == 0xE20 || t == 0xE21 || t == 0xE26 ||
                t == 0xE27) {
                reason = 4;
                break;
            }
            i++;
        }
    }
    return reason;
}

// ---------------------------------------------------------------------------------------------
// Translation

enum : u32 { k_imap_screen_linear = 3 };

// p need not be aligned for a u32, hence the memcpy instead of a cast.
static u32 rd32(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

namespace {

// What one translation owns beside its context: the instruction words and the per-word tables.
struct Program {
    // The context's words, label, pop_target and brx pointers refer to these vectors. They must
    // not be resized once the pointers are taken, and must live until the text is finished.
    std::vector<u64> words;
    std::vector<u8> labels;
    std::vector<u32> pops;
    std::vector<BrxTable> tables;
    const u8* ins = nullptr;  // the first instruction word in the caller's code
    u32 code_bytes = 0;
    u32 hdr_lmem = 0;         // local memory the graphics program header asks for, in bytes
};

// The program header of a graphics stage (fragment: interpolation, outputs, depth) and where the
// instructions start.
void read_header(XlatCtx* x, const u8* base, u32 size, Program* p) {
    u32 stage = x->stage;
    XlatResult* res = x->res;
    if (stage != XLAT_VERTEX && stage != XLAT_FRAGMENT && stage != XLAT_COMPUTE) {
        fail(x, "unsupported stage %u", stage);
    } else if (!base) {
        fail(x, "no shader code");
    } else if (stage == XLAT_COMPUTE) {
        p->ins = base;
        p->code_bytes = size;
        // Compute code has no program header, but a leading 256-byte block that opens with this
        // word is skipped when more bytes follow it.
        if (size > 256 && rd32(base) == 0x12345679) {
            p->ins = base + 256;
            p->code_bytes = size - 256;
        }
    } else if (size < 128) {
        // A graphics stage without its program header cannot be read.
        fail(x, "shader code of %u bytes has no header", size);
    } else {
        p->ins = base + 128;
        p->code_bytes = size - 128;
        // The sum of two 24-bit sizes; the top byte of both header words is masked off.
        p->hdr_lmem = (rd32(base + 52) & 0xFFFFFF) + (rd32(base + 56) & 0xFFFFFF);
        if (stage == XLAT_FRAGMENT) {
            // Input interpolation of each generic varying: 2 bits per component from header
            // byte 24 on; 3 is screen-linear, which the vertex output carries without a 1/w.
            for (u32 v = 0; v < 32; v++) {
                // A single component with mode 3 marks the whole varying: 0x0C has mode 3 in
                // component 1, which sets bit v.
                u8 imap = base[48 + 24 + v];
                for (u32 c = 0; c < 4; c++)
                    if (((imap >> (2 * c)) & 3) == k_imap_screen_linear) x->noperspective_mask |= 1u << v;
            }
            res->out_mask = rd32(base + 120);
            x->depth_written = (rd32(base + 124) >> 1) & 1;
            res->depth_written = x->depth_written;
        }
    }
}

// Copies the instruction words up to the end of the program and sizes the per-word tables.
void copy_words(XlatCtx* x, Program* p) {
    // Trailing bytes that do not fill a word are dropped, and the cap of 65536 words equals 512
    // KiB of code.
    u32 count = std::min<u32>(p->code_bytes / 8, 65536);
    std::vector<u64>& words = p->words;
    // Copy; branches whose condition-code test is 28 never execute: give them guard 15.
    words.resize(count);
    if (count) memcpy(words.data(), p->ins, (size_t)count * 8);
    for (u64& w : words) {
        u32 t = op12t(w);
        bool fl = t == 0xE32 || t == 0xE34 || t == 0xE35 || t == 0xE33 || t == 0xE30 ||
                  (t == 0xE24 && !bit5(w)) || is_sync(w);
        // With guard 15 static_stacks passes over the word instead of following a target or ending
        // the path there.
        if (fl && bits(w, 0, 5) == 28) w |= 0xFull << 16;
    }
    // End of program: the first zero word above index 4, or a branch to itself. The
    // closing branch is also written with offset -16 when it opens its group: its target
    // is then the group's scheduling word, which moves on to the branch itself.
    u32 end = count;
    bool any = false;
    for (u32 i = 1; i < count; i++) {
        if (is_ctrl_idx(i)) continue;
        u64 w = words[i];
        i32 off = f_off24(w);
        // Offset -8 cancels the 8 that branch_target adds. For word 5, at pc 0x28, offset -16
        // gives 0x20, which moves on to 0x28.
        bool self = op12t(w) == 0xE24 && (off == -8 || (off == -16 && (i & 3) == 1));
        // `any` stops a self-branch that is the very first instruction from ending the program
        // before it has one.
        if ((w == 0 && i > 4) || (any && self)) {
            end = i;
            break;
        }
        any = true;
    }
    // A scheduling word left at the end has no instruction behind it: an end of 5 becomes 4.
    if (end > 0 && is_ctrl_idx(end - 1)) end--;
    x->words = words.data();
    x->nwords = end;
    // Both tables start zeroed, meaning no labels and no pop targets. The spare slots keep them
    // non-empty even for a program of no words.
    p->labels.assign(end + 4, 0);
    x->label = p->labels.data();
    p->pops.assign(end + 4, 0);
    x->pop_target = p->pops.data();
}

// Local memory size in words.
void size_local_memory(XlatCtx* x, const Program& p) {
    // Output other than GLSL gets a fixed 256 words, the same ceiling the rounding below applies.
    if (!x->glsl) {
        x->lmem_words = 256;
        return;
    }
    const u32 n = x->nwords;
    const u64* W = x->words;
    u32 need = 0;
    bool indexed = false, neg = false;
    for (u32 i = 1; i < n; i++) {
        if (is_ctrl_idx(i)) continue;
        u64 w = W[i];
        u32 o = f_op13(w);
        if (o != 0xEF40 && o != 0xEF50) continue;
        if (f_ra(w) != RZ) {
            indexed = true;
            continue;
        }
        // Bit 43 is the sign of the 24-bit offset that starts at bit 20. A negative offset gives
        // no usable upper end, so the full 1024 bytes are reserved.
        if ((w >> 43) & 1) {
            neg = true;
            continue;
        }
        u32 sz = bits(w, 48, 3);
        // The end of the access in bytes: offset 0x1C with a 4-byte access needs 0x20.
        u32 e = bits(w, 20, 24) + (sz == 5 ? 8 : sz >= 6 ? 16 : 4);
        need = std::max(need, e);
    }
    if (neg) need = 1024;
    // An address from a register cannot be bounded by the scan, so the size in the graphics header
    // stands in. Compute code, or a header asking for nothing, gets the maximum.
    if (indexed) {
        if (x->stage != XLAT_COMPUTE && p.hdr_lmem) need = std::max(need, p.hdr_lmem);
        else need = 1024;
    }
    // Rounds up to a power of two between 1 and 256 words: 40 bytes give 16 words, and 0 bytes
    // still give 1.
    u32 words = 1;
    while (words < 256 && words * 4 < need) words *= 2;
    x->lmem_words = words;
}

// Labels of branch targets and of the jump tables of BRX from constant buffer 1. True when a
// table could not be read, so every instruction became a label.
bool find_labels(XlatCtx* x, u32 size, const XlatEnv& env, Program* p) {
    const u32 n = x->nwords;
    const u64* W = x->words;
    if (n > 1) x->label[1] = 1;
    bool all_labels = false;
    for (u32 i = 1; i < n; i++) {
        if (is_ctrl_idx(i)) continue;
        u64 w = W[i];
        // Push targets need labels too, because the later SYNC, BRK or CONT jumps to them.
        if (is_bra(w) || is_push(w)) {
            u32 t = branch_target(i * 8, w);
            if ((i32)t >= 0 && !(t & 7) && t / 8 < n) x->label[t / 8] = 1;
        }
    }
    std::vector<std::pair<u32, int>> offs;  // BRX word index, table byte offset
    for (u32 i = 1; i < n; i++) {
        if (is_ctrl_idx(i) || !is_brx(W[i])) continue;
        int off = -1;
        u32 ldc_idx;
        if (x->glsl && !env.brx_all_labels && size >= 128 && size <= 65535)
            off = brx_table_ldc(W, i, n, &ldc_idx);
        offs.push_back({i, off});
    }
    // The table is read from the stage's constant data as the caller describes it; without
    // a known size it cannot be bounded, and every instruction becomes a label instead.
    const u8* cdata = (const u8*)maxwell_cfg.const_data;
    u32 csize = cdata ? maxwell_cfg.const_size : 0;
    for (auto& [bi, off] : offs) {
        int valid = 0;
        if (off >= 0) {
            // The table carries no length, so it is bounded by 256 entries, the start of the next
            // higher table and the end of the constant data. With tables at 0x100 and 0x140 the
            // first holds at most 16 entries.
            u32 lim = (u32)off + 1024;
            for (auto& [bj, o2] : offs)
                if (bj != bi && o2 > off) lim = std::min(lim, (u32)o2);
            lim = std::min(lim, csize);
            BrxTable tb{};
            tb.word = bi;
            u32 bpc = bi * 8;
            for (u32 q = (u32)off; q + 4 <= lim; q += 4) {
                i32 e = (i32)rd32(cdata + q);
                // An entry is relative to the BRX and is added to the instruction's own offset.
                // The sum wraps in u32, so negative entries work.
                u32 t = bpc + 8 + (u32)f_off24(W[bi]) + (u32)e;
                if ((i32)t >= 0 && (t & 31) == 0) t += 8;
                // The first entry that is not an instruction address inside the program is taken
                // as the end of the table.
                if ((i32)t < 8 || (t & 7) || t / 8 >= n) break;
                x->label[t / 8] = 1;
                valid++;
                if (tb.count < 256) tb.target[tb.count++] = t;
            }
            if (valid && env.structure_brx) {
                // Sorted order is required by the binary_search in emit_structured, and it puts
                // the lowest target first for the forward test.
                std::sort(tb.target, tb.target + tb.count);
                tb.count = (i32)(std::unique(tb.target, tb.target + tb.count) - tb.target);
                tb.forward = bpc < tb.target[0];
                p->tables.push_back(tb);
            }
        }
        if (!valid) all_labels = true;
    }
    if (all_labels)
        for (u32 i = 1; i < n; i++) x->label[i] = !is_ctrl_idx(i);
    // Taken after the loop, since push_back may move the vector's storage.
    x->brx = p->tables.data();
    x->brx_count = (int)p->tables.size();
    return all_labels;
}

// The control-flow frame: straight code, a state machine with its convergence stacks resolved
// statically where they can be, or structured blocks.
void plan_control_flow(XlatCtx* x, const XlatEnv& env, bool all_labels, Program* p) {
    const u32 n = x->nwords;
    const u64* W = x->words;
    for (u32 i = 1; i < n && !x->branchy; i++) {
        if (is_ctrl_idx(i)) continue;
        u64 w = W[i];
        x->branchy = is_bra(w) || is_push(w) || is_brx(w) || is_sync(w) || is_brk(w) || is_cont(w);
    }

    if (x->glsl && x->branchy && env.static_stacks) {
        // With every word a label no pop can have one fixed target ("no label").
        int reason = all_labels ? 1 : static_stacks(x);
        StackCounters& c = g_stack_cnt;
        c.analysed++;
        if (reason == 0) {
            x->static_stacks = true;
            c.resolved++;
        } else {
            c.kept++;
            c.reason[reason]++;
            // A failed analysis may already have written some targets, and later code must not
            // take them for resolved ones.
            std::fill(p->pops.begin(), p->pops.end(), 0);
        }
        if (c.analysed % 500 == 0)
            rt_log("[shader] static stacks: %u branchy shaders resolved, %u kept their stacks "
                   "(no label %u, paths disagree %u, overflow %u, call / indirect %u, empty "
                   "pop %u, pop target %u)\n",
                   c.resolved, c.kept, c.reason[1], c.reason[2], c.reason[3], c.reason[4],
                   c.reason[5], c.reason[6]);
    }
    // Structuring is tried on programs with fixed pop targets. If struct_build declines, the
    // program stays a state machine but keeps its static stacks.
    if (x->static_stacks && env.structure) {
        StackCounters& c = g_stack_cnt;
        c.struct_tries++;
        x->structured = struct_build(x);
        if (!x->structured) c.struct_kept++;
        if (c.struct_tries % 500 == 0)
            rt_log("[shader] structured: %u shaders, %u kept the state machine\n",
                   c.struct_tries, c.struct_kept);
    }
    x->exit_break = x->branchy && !x->structured;
}

// One instruction of a structured program, into its block's buffer.
void emit_structured(XlatCtx* x, const XlatEnv& env, u32 i) {
    const u64* W = x->words;
    u64 w = W[i];
    u32 pc = i * 8;
    // Text goes into the buffer of the block that holds this word; struct_print later writes the
    // program into body.
    x->out = struct_block_buf(x, i);
    for (int k = 0; k < x->brx_count; k++) {
        const BrxTable& tb = x->brx[k];
        if (!tb.forward) continue;
        // Reaching a target of a forward table clears that table's brx_t variable, numbered by its
        // index in x->brx.
        if (std::binary_search(tb.target, tb.target + tb.count, pc)) {
            sp(x->out, "    brx_t%d = 0u;\n", k);
            x->brx_t_used = true;
        }
    }
    u32 t = op12t(w);
    // These words are expressed by the block structure itself, so they produce no text here.
    bool carried = is_sync(w) || t == 0xE30 || is_brk(w) || is_cont(w) || is_bra(w);
    if (!carried) {
        if (env.save_msl) sp(x->out, "    // pc %x: %016llx\n", pc, (unsigned long long)w);
        emit_insn(x, w, pc);
        light_tiles_fix(x, W, x->nwords, pc);
        ao_grid_fix(x, W, x->nwords, pc);
    }
}

// One instruction of a straight or state-machine program; dbg adds the debug capture.
void emit_flat(XlatCtx* x, const XlatEnv& env, u32 i, bool dbg) {
    const u64* W = x->words;
    u64 w = W[i];
    u32 pc = i * 8;
    // The case value is the byte address: a label at word 5 prints as 40u.
    if (x->branchy && x->label[i]) sp(x->out, "  case %uu:\n", pc);
    if (env.save_msl) sp(x->out, "    // pc %x: %016llx\n", pc, (unsigned long long)w);
    emit_insn(x, w, pc);
    light_tiles_fix(x, W, x->nwords, pc);
    ao_grid_fix(x, W, x->nwords, pc);
    if (dbg && maxwell_cfg.dbg_pc >= 0 && (u32)maxwell_cfg.dbg_pc == pc) {
        // dbg_reg packs a register and a view: 7 captures r7 as a float, 1007 its lower half and
        // 2007 its upper half. The capture follows the instruction, so it sees the result.
        u32 r = (u32)maxwell_cfg.dbg_reg % 1000, k = (u32)maxwell_cfg.dbg_reg / 1000;
        if (r < RZ) {
            use_reg(x, r);
            if (k == 0) sp(x->out, "    dbgv = as_type<float>(r%u);\n", r);
            else sp(x->out, "    dbgv = unpackHalf2x16(r%u)[%u];\n", r, (k - 1) & 1);
        }
    }
}

// Emission of every instruction into body.
void emit_program(XlatCtx* x, const XlatEnv& env, const void* code, TextBuf* body) {
    // The shader to capture is picked by the address of its code; a dbg_code of zero turns capture
    // off.
    bool dbg = x->stage == XLAT_FRAGMENT && maxwell_cfg.dbg_code && maxwell_cfg.dbg_code == (u64)(uintptr_t)code;
    x->dbg_capture = dbg;
    for (u32 i = 1; i < x->nwords && !x->failed; i++) {
        if (is_ctrl_idx(i)) continue;
        if (x->structured) emit_structured(x, env, i);
        else emit_flat(x, env, i, dbg);
        x->res->insn_count++;
    }
    if (x->structured) {
        // x->out still points at the last block's buffer and has to return to body before the
        // output pass runs.
        x->out = body;
        if (!x->failed && !struct_print(x, body)) fail(x, "structured control flow: a goto was left");
    }
}

}  // namespace

// Returns a non-null result that the caller releases with maxwell_free. On failure its text is
// null and error holds the first message.
XlatResult* maxwell_translate(const void* code, u32 size, u32 stage, const XlatOptions* opt) {
    XlatResult* res = (XlatResult*)calloc(1, sizeof(XlatResult));
    if (!res) abort();
    res->stage = stage;
    XlatCtx* x = (XlatCtx*)calloc(1, sizeof(XlatCtx));
    if (!x) abort();
    x->res = res;
    x->stage = stage;
    x->opt = opt;
    x->ipa_mode = -1;
    x->glsl = opt && opt->glsl;
    const XlatEnv& env = xlat_env();
    TextBuf body = tb_scratch_take(TB_BODY);
    x->out = &body;
    Program prog;

    read_header(x, (const u8*)code, size, &prog);
    if (!x->failed) copy_words(x, &prog);
    if (!x->failed) {
        size_local_memory(x, prog);
        bool all_labels = find_labels(x, size, env, &prog);
        plan_control_flow(x, env, all_labels, &prog);
    }
    if (!x->failed) emit_program(x, env, code, &body);
    if (!x->failed) {
        // If nothing was emitted, body may have no storage yet, so an empty put comes before the
        // output pass reads it.
        if (!body.p) tb_put(&body, "", 0);
        char* text = x->glsl ? glsl_output(x, &body) : dialect_output(x, &body);
        // The output pass can fail too; its text is then dropped and the result carries just the
        // error.
        if (!x->failed) res->text = text;
        else free(text);
    }
    // The ast test also covers a tree left when structuring did not succeed. This has to come
    // before x itself is freed.
    if (x->structured || x->ast) struct_free(x);
    tb_scratch_give(TB_BODY, &body);
    free(x);
    return res;
}

// Accepts null, and also a failed result, whose text is null.
void maxwell_free(XlatResult* r) {
    if (!r) return;
    free(r->text);
    free(r);
}

void maxwell_disassemble() {}
