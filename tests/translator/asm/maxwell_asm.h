// A small Maxwell assembler for translator tests.
//
// It is written from the instruction bit tables, not from the translator's decoder, so that a
// program assembled here checks the decoder instead of repeating its mistakes. Every builder
// returns one 64-bit instruction word with the guard predicate PT; `Program` lays the words out
// the way the GPU expects them (a scheduling word before every three instructions), resolves
// branch labels to relative offsets, prepends the graphics or compute header and appends the
// stage's inline constant data (constant buffer 1).
//
// Builders throw std::invalid_argument when a field value does not fit its bits, so a test never
// runs a silently truncated word.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "plat/types.h"

namespace masm {

using Word = u64;

constexpr u8 RZ = 255;  // zero register: reads 0, writes are discarded

struct Pred {
    u8 index = 7;  // 0..6, 7 = PT
    bool neg = false;
};
constexpr Pred PT{7, false};
constexpr Pred P(int n) { return Pred{static_cast<u8>(n), false}; }
constexpr Pred operator!(Pred p) { return Pred{p.index, !p.neg}; }

// One constant-buffer word: buffer index 0..31 and byte offset (a multiple of 4).
struct CbRef {
    u8 index = 0;
    u32 offset = 0;
};

// The B operand of the register / constant-buffer / immediate forms.
struct Src {
    enum Kind : u8 { Reg, Cbuf, Imm } kind = Reg;
    u8 reg = RZ;
    CbRef cb{};
    u32 imm20 = 0;  // the 20-bit immediate field: bits 0-18 go to 20-38, bit 19 to bit 56
};
Src reg(u8 r);
Src cbuf(u8 index, u32 byte_offset);
Src imm(i32 v);          // integer immediate, -2^19 .. 2^19-1 (sign-extended by the hardware)
Src fimm(float f);       // the top 20 bits of a binary32 value; the low 12 bits must be zero
Src imm_bits(u32 bits);  // a raw 20-bit pattern

// Field helper: sets `width` bits at `lo` to v; throws when v does not fit or the bits are taken.
void put(Word& w, int lo, int width, u64 v, const char* what);
u64 field(Word w, int lo, int width);

// Applies a guard predicate (bits 16-19) to a word built with PT.
Word guarded(Word w, Pred g);

// ---------------------------------------------------------------------------------------------
// Condition and operation codes.

enum class FCmp : u8 { F = 0, LT, EQ, LE, GT, NE, GE, NUM, NAN_, LTU, EQU, LEU, GTU, NEU, GEU, T };
enum class ICmp : u8 { F = 0, LT, EQ, LE, GT, NE, GE, T };
enum class BoolOp : u8 { And = 0, Or = 1, Xor = 2 };
enum class LogicOp : u8 { And = 0, Or = 1, Xor = 2, PassB = 3 };
enum class LopPred : u8 { F = 0, T = 1, Z = 2, NZ = 3 };  // LOP predicate output by bits 44-45
enum class Mufu : u8 { Cos = 0, Sin = 1, Ex2 = 2, Lg2 = 3, Rcp = 4, Rsq = 5, Sqrt = 8 };
enum class Round : u8 { Rint = 0, Floor = 1, Ceil = 2, Trunc = 3 };
enum class ISize : u8 { B8 = 0, B16 = 1, B32 = 2 };  // conversion sizes (F2I / F2F: B16 = half)
enum class XmadMode : u8 { None = 0, CLo = 1, CHi = 2, CSfu = 3, CBcc = 4 };
enum class MemSize : u8 { U8 = 0, S8 = 1, U16 = 2, S16 = 3, B32 = 4, B64 = 5, B128 = 6 };
enum class IpaMode : u8 { Pass = 0, Multiply = 1, Constant = 2, Sc = 3 };
enum class ShflMode : u8 { Idx = 0, Up = 1, Down = 2, Bfly = 3 };

// System registers of S2R.
enum : u8 {
    SR_LANEID = 0, SR_Y_DIRECTION = 18,
    SR_TID_X = 33, SR_TID_Y = 34, SR_TID_Z = 35,
    SR_CTAID_X = 37, SR_CTAID_Y = 38, SR_CTAID_Z = 39,
};

// Scheduling word placed before every three instructions. Decoded as an instruction it is
// unknown, so a translator that failed to skip it would fail loudly.
constexpr Word SCHED_DEFAULT = 0x001f8000fc0007e0ull;
// Condition-code test of the flow-control words (bits 0-4): 15 is "always", what compilers write.
constexpr u8 CC_T = 15;

// ---------------------------------------------------------------------------------------------
// Floating-point arithmetic.

struct RroMods { bool abs_b = false, neg_b = false; };
Word rro(u8 rd, Src b, RroMods m = {});
struct MufuMods { bool abs_a = false, neg_a = false, sat = false; };
Word mufu(u8 rd, u8 ra, u8 function, MufuMods m = {});
inline Word mufu(u8 rd, u8 ra, Mufu f, MufuMods m = {}) { return mufu(rd, ra, static_cast<u8>(f), m); }

struct FaddMods { bool abs_a = false, neg_a = false, abs_b = false, neg_b = false, sat = false; };
Word fadd(u8 rd, u8 ra, Src b, FaddMods m = {});
struct Fadd32iMods { bool abs_a = false, neg_a = false, abs_imm = false, neg_imm = false; };
Word fadd32i(u8 rd, u8 ra, u32 imm32, Fadd32iMods m = {});

struct FmulMods { bool neg_b = false; u8 scale = 0; bool sat = false; };  // scale: bits 41-43
Word fmul(u8 rd, u8 ra, Src b, FmulMods m = {});
Word fmul32i(u8 rd, u8 ra, u32 imm32, bool sat = false);

struct FfmaMods { bool neg_b = false, neg_c = false, sat = false; };
Word ffma(u8 rd, u8 ra, Src b, u8 rc, FfmaMods m = {});
// Register-constant form: B is the register in the Rc field, the third operand a buffer word.
Word ffma_rcb(u8 rd, u8 ra, u8 b_reg, CbRef c, FfmaMods m = {});
struct Ffma32iMods { bool neg_a = false, neg_c = false, sat = false; };
Word ffma32i(u8 rd_and_c, u8 ra, u32 imm32, Ffma32iMods m = {});

struct FmnmxMods { bool abs_a = false, neg_a = false, abs_b = false, neg_b = false; };
// pick_min true selects the minimum.
Word fmnmx(u8 rd, u8 ra, Src b, Pred pick_min, FmnmxMods m = {});

// ---------------------------------------------------------------------------------------------
// Comparisons and predicates. Pd = 7 / Pd2 = 7 means no predicate written.

struct FsetpMods {
    bool abs_a = false, neg_a = false, abs_b = false, neg_b = false;
    BoolOp op = BoolOp::And;
    Pred pp = PT;
};
Word fsetp(u8 pd, u8 pd2, FCmp c, u8 ra, Src b, FsetpMods m = {});
struct FsetMods {
    bool abs_a = false, neg_a = false, abs_b = false, neg_b = false;
    bool bf = false;  // 1.0 instead of all ones
    BoolOp op = BoolOp::And;
    Pred pp = PT;
};
Word fset(u8 rd, FCmp c, u8 ra, Src b, FsetMods m = {});
Word fcmp(u8 rd, FCmp c, u8 ra, Src b, u8 rc);
Word fcmp_rcb(u8 rd, FCmp c, u8 ra, u8 b_reg, CbRef third);

struct IsetpMods { BoolOp op = BoolOp::And; Pred pp = PT; };
Word isetp(u8 pd, u8 pd2, ICmp c, bool is_signed, u8 ra, Src b, IsetpMods m = {});
struct IsetMods { bool bf = false; BoolOp op = BoolOp::And; Pred pp = PT; };
Word iset(u8 rd, ICmp c, bool is_signed, u8 ra, Src b, IsetMods m = {});
Word icmp(u8 rd, ICmp c, bool is_signed, u8 ra, Src b, u8 rc);
Word icmp_rcb(u8 rd, ICmp c, bool is_signed, u8 ra, u8 b_reg, CbRef third);

Word csetp(u8 pd, u8 pd2, u8 test, IsetpMods m = {});
Word cset(u8 rd, u8 test);
Word psetp(u8 pd, u8 pd2, Pred a, BoolOp ab, Pred b, BoolOp op = BoolOp::And, Pred pp = PT);
Word pset(u8 rd, Pred a, BoolOp ab, Pred b, BoolOp op = BoolOp::And, Pred pp = PT, bool bf = false);
Word r2p(u8 ra, Src mask, u8 byte = 0, bool cc = false);
Word p2r(u8 rd, u8 ra, Src mask, u8 byte = 0, bool cc = false);

// ---------------------------------------------------------------------------------------------
// Conversions and moves.

struct F2iMods {
    ISize dst = ISize::B32, src = ISize::B32;
    bool dst_signed = false;
    bool src_high_half = false;  // half source: the upper 16 bits
    Round round = Round::Rint;
    bool abs_b = false, neg_b = false;
};
Word f2i(u8 rd, Src b, F2iMods m = {});
struct I2fMods {
    ISize dst = ISize::B32, src = ISize::B32;
    bool src_signed = false;
    u8 byte_sel = 0;
    bool abs_b = false, neg_b = false;
};
Word i2f(u8 rd, Src b, I2fMods m = {});
struct F2fMods {
    ISize dst = ISize::B32, src = ISize::B32;
    bool src_high_half = false;
    Round round = Round::Rint;
    bool round_int = false;  // apply the rounding function
    bool sat = false, abs_b = false, neg_b = false;
};
Word f2f(u8 rd, Src b, F2fMods m = {});
struct I2iMods {
    ISize dst = ISize::B32, src = ISize::B32;
    bool dst_signed = false, src_signed = false;
    u8 byte_sel = 0;
    bool abs_b = false, neg_b = false, sat = false, cc = false;
};
Word i2i(u8 rd, Src b, I2iMods m = {});

Word mov(u8 rd, Src b);
Word mov32i(u8 rd, u32 imm32);
Word sel(u8 rd, u8 ra, Src b, Pred pp);

// ---------------------------------------------------------------------------------------------
// Integer arithmetic.

struct IaddMods { bool neg_a = false, neg_b = false, x = false, cc = false; };
Word iadd(u8 rd, u8 ra, Src b, IaddMods m = {});
struct Iadd32iMods { bool neg_a = false, x = false, cc = false; };
Word iadd32i(u8 rd, u8 ra, u32 imm32, Iadd32iMods m = {});
struct Iadd3Mods { bool neg_a = false, neg_b = false, neg_c = false, x = false, cc = false; };
Word iadd3(u8 rd, u8 ra, Src b, u8 rc, Iadd3Mods m = {});
struct IscaddMods { bool neg_a = false, neg_b = false, cc = false; };
Word iscadd(u8 rd, u8 ra, Src b, u8 shift, IscaddMods m = {});
Word iscadd32i(u8 rd, u8 ra, u32 imm32, u8 shift);
struct ImulMods { bool high = false, is_signed = false; };
Word imul(u8 rd, u8 ra, Src b, ImulMods m = {});
Word imul32i(u8 rd, u8 ra, u32 imm32);
Word imnmx(u8 rd, u8 ra, Src b, Pred pick_min, bool is_signed = false);

struct XmadMods {
    bool a_hi = false, b_hi = false, a_signed = false, b_signed = false;
    bool psl = false, mrg = false, x = false, cc = false;
    XmadMode mode = XmadMode::None;
};
// R (b register), I (b immediate 0..0xFFFF) and CB forms.
Word xmad(u8 rd, u8 ra, Src b, u8 rc, XmadMods m = {});
Word xmad_rcb(u8 rd, u8 ra, u8 b_reg, CbRef third, XmadMods m = {});

// ---------------------------------------------------------------------------------------------
// Shifts and bit operations.

Word shl(u8 rd, u8 ra, Src b, bool wrap = false);
Word shr(u8 rd, u8 ra, Src b, bool is_signed = false);
struct LopMods { bool inv_a = false, inv_b = false; u8 pd = 7; LopPred pmode = LopPred::F; };
Word lop(u8 rd, LogicOp op, u8 ra, Src b, LopMods m = {});
struct Lop32iMods { bool inv_a = false, inv_imm = false; };
Word lop32i(u8 rd, LogicOp op, u8 ra, u32 imm32, Lop32iMods m = {});
Word lop3(u8 rd, u8 ra, Src b, u8 rc, u8 lut);
struct BfeMods { bool is_signed = false, brev = false; };
Word bfe(u8 rd, u8 ra, Src ctl, BfeMods m = {});
Word bfi(u8 rd, u8 ra, Src ctl, u8 rc);
Word bfi_rcb(u8 rd, u8 ra, u8 ctl_reg, CbRef base);
Word flo(u8 rd, Src b, bool is_signed = false);
Word popc(u8 rd, Src b, bool invert = false);
Word prmt(u8 rd, u8 ra, Src sel, u8 rc, u8 mode = 0);
Word prmt_rcb(u8 rd, u8 ra, u8 sel_reg, CbRef third, u8 mode = 0);
struct ShfMods {
    bool wide = false;   // bit 38: 64-bit shift
    bool arith = false;  // bit 37: with wide, an arithmetic right shift
    bool mask = false;   // bit 50: shift amount masked instead of clamped
    u8 cc_x_hi = 0;      // bits 47-49: carry, extended and high forms
};
// shift: register or immediate 0..63; Rc is the high word, Ra the low word.
Word shf_l(u8 rd, u8 ra, Src shift, u8 rc, ShfMods m = {});
Word shf_r(u8 rd, u8 ra, Src shift, u8 rc, ShfMods m = {});
Word fswzadd(u8 rd, u8 ra, u8 rb, u8 swizzle);

// ---------------------------------------------------------------------------------------------
// Attributes, constant buffers and memory.

struct IpaMods { bool sat = false, indexed = false; u8 index_reg = RZ; };
Word ipa(u8 rd, u32 addr, IpaMode mode, u8 mult_reg = RZ, IpaMods m = {});
Word ald(u8 rd, u32 addr, u8 count = 1, u8 index_reg = RZ);
Word ast(u8 rs, u32 addr, u8 count = 1);
Word ldc(u8 rd, u8 index_reg, u8 buffer, u32 offset, MemSize size = MemSize::B32);
Word ldg(u8 rd, u8 ra, i32 offset, MemSize size = MemSize::B32, bool e64 = false);
Word stg(u8 rs, u8 ra, i32 offset, MemSize size = MemSize::B32, bool e64 = false);
Word ldl(u8 rd, u8 ra, i32 offset, MemSize size = MemSize::B32);
Word stl(u8 rs, u8 ra, i32 offset, MemSize size = MemSize::B32);

// ---------------------------------------------------------------------------------------------
// Flow control, system values, lanes and barriers. The relative forms take the raw offset
// (target = pc + 8 + offset); `Program` computes it from labels.

Word bra_rel(i32 offset, u8 cc_test = CC_T);
Word ssy_rel(i32 offset);
Word pbk_rel(i32 offset);
Word pcnt_rel(i32 offset);
Word brx_rel(u8 ra, i32 offset);  // target = pc + 8 + ra + offset
Word sync_(u8 cc_test = CC_T);  // trailing _: sync and exit are libc names
Word brk(u8 cc_test = CC_T);
Word cont(u8 cc_test = CC_T);
Word exit_(u8 cc_test = CC_T);
Word kil(u8 cc_test = CC_T);
Word s2r(u8 rd, u8 sr);
Word shfl(u8 rd, u8 ra, Src lane, ShflMode mode, u8 pd = 7);  // lane: register or 0..31
Word bar();
Word membar();
Word depbar();
Word nop();
Word vote_vtg();
// TXQ: texture handle (13 bits), query type (1 = dimensions), component mask, level in Ra.
Word txq(u8 rd, u8 ra, u32 handle, u8 query, u8 mask);

// ---------------------------------------------------------------------------------------------
// Programs.

struct Label {
    int id = -1;
};

// The 80-byte shader program header of graphics stages (bytes 48..127 of the 128-byte prefix).
struct GraphicsHeader {
    u32 local_mem_low = 0;   // word 1, low 24 bits: bytes
    u32 local_mem_high = 0;  // word 2, low 24 bits: bytes
    u32 output_mask = 0;     // word 18: bit 4t + c for colour component c of target t
    bool writes_depth = false;  // word 19 bit 1
};

// What the translator is handed.
struct Image {
    std::vector<u8> bytes;        // header or prefix, code, constant data (or zero padding)
    u32 size = 0;                 // the size argument: byte offset of the constant data, 0x10000 when none
    u32 code_offset = 0;          // bytes before the first (scheduling) word: 0, 128 or 256
    std::vector<u8> const_data;   // constant buffer 1 (also at bytes[size..])
    std::map<int, u32> labels;    // label id -> pc, for tests that check targets
    const void* data() const { return bytes.data(); }
    const void* const_ptr() const { return const_data.empty() ? nullptr : const_data.data(); }
    u32 const_size() const { return static_cast<u32>(const_data.size()); }
};

class Program {
public:
    enum class Kind { Compute, ComputeHeader, Graphics };
    explicit Program(Kind kind = Kind::Compute, GraphicsHeader header = {});

    // pc of the next instruction (the first one is 8: word 0 is a scheduling word).
    u32 here() const;
    Label label();
    void bind(Label l);  // at the next instruction
    Label bound_here() { Label l = label(); bind(l); return l; }

    // Appends one instruction and returns its pc.
    u32 op(Word w, Pred guard = PT);
    // Scheduling word for the groups that start from now on.
    void set_sched(Word w) { sched_ = w; }

    u32 bra(Label target, Pred guard = PT);
    u32 ssy(Label target, Pred guard = PT);
    u32 pbk(Label target, Pred guard = PT);
    u32 pcnt(Label target, Pred guard = PT);
    u32 brx(u8 ra, i32 offset = 0, Pred guard = PT);

    // Constant data (buffer 1); each returns the byte offset of its first word.
    u32 const_word(u32 v);
    u32 const_words(std::initializer_list<u32> v);
    u32 const_float(float f);
    // A BRX jump table: entry k makes the BRX bound at `brx_at` (offset brx_offset) jump to
    // targets[k] when its register holds the entry.
    u32 jump_table(Label brx_at, std::initializer_list<Label> targets, i32 brx_offset = 0);

    // Resolves labels and lays the stage out. `terminate` appends the self-branch compilers put
    // after the last instruction, which also marks the end of the program for the translator.
    Image finish(bool terminate = true);

private:
    enum class Fix { Rel24, TableEntry };
    struct Fixup {
        Fix kind;
        size_t index;  // word index, or constant-data byte offset
        int label;
        int base_label;  // table entries: the BRX label
        i32 extra;       // table entries: the BRX offset
    };
    void slot_for_instruction();
    u32 branch(Word w, Label target, Pred guard);
    static u32 pc_of(size_t index) { return static_cast<u32>(index * 8); }

    Kind kind_;
    GraphicsHeader header_;
    Word sched_ = SCHED_DEFAULT;
    std::vector<Word> words_;
    std::vector<i64> label_pc_;  // -1 unbound
    std::vector<Fixup> fixups_;
    std::vector<u8> consts_;
    bool finished_ = false;
};

// Reads back the relative target of a BRA/SSY/PBK/PCNT word at pc: pc + 8 + offset.
i64 rel_target(Word w, u32 pc);

}  // namespace masm
