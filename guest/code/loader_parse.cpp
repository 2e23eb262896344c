// The checked steps of the module loader: NSO header, segments, MOD0 and dynamic section, symbol
// index, relocations and binding. They work on a module image given by pointer, so the program
// runs them on guest memory and the tests and the fuzz target on host buffers.
//
// A module file is outside input. Each step checks every offset, size and index it takes from the
// file against the file or the module's image before touching memory; the first problem ends the
// step with a message "<module>: <field>: <problem>".
#include <lz4.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "guest/hle/hle.h"
#include "guest/code/loader.h"
#include "plat/log.h"
#include "guest/name_hash.h"

namespace {

constexpr u64 SEG_ALIGN = 0x4000;

enum : u64 {
    DT_NULL = 0,
    DT_PLTRELSZ = 2,
    DT_HASH = 4,
    DT_STRTAB = 5,
    DT_SYMTAB = 6,
    DT_RELA = 7,
    DT_RELASZ = 8,
    DT_INIT = 12,
    DT_FINI = 13,
    DT_JMPREL = 23,
    DT_INIT_ARRAY = 25,
    DT_FINI_ARRAY = 26,
    DT_INIT_ARRAYSZ = 27,
    DT_FINI_ARRAYSZ = 28,
    DT_RELRSZ = 35,
    DT_RELR = 36,
};

enum : u32 {
    R_AARCH64_ABS64 = 257,
    R_AARCH64_GLOB_DAT = 1025,
    R_AARCH64_JUMP_SLOT = 1026,
    R_AARCH64_RELATIVE = 1027,
};

constexpr u64 SYM_SIZE = 24;
constexpr u64 RELA_SIZE = 24;
constexpr int STB_WEAK = 2;
constexpr int STT_FUNC = 2;

const char* const k_seg_names[3] = {"text", "ro", "data"};

// The most bytes an LZ4 block of n decoded bytes takes (the format's worst case: incompressible
// data with its length bytes).
constexpr u64 lz4_bound(u64 n) { return n + n / 255 + 16; }

inline u32 rd32(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return v;
}
inline u64 rd64(const u8* p) {
    u64 v;
    memcpy(&v, p, 8);
    return v;
}
inline void wr64(u8* p, u64 v) { memcpy(p, &v, 8); }

// [off, off + len) lies inside [0, limit), without overflow.
inline bool inside(u64 off, u64 len, u64 limit) { return off <= limit && len <= limit - off; }

// The dynamic entries the loader uses, as image offsets (values relative to the base).
struct DynInfo {
    u64 v[37];
    bool has[37];
};

// Walks the dynamic section at dyn_off until DT_NULL; false when it runs past the image.
bool walk_dynamic(const u8* image, u64 size, u64 dyn_off, DynInfo* d) {
    memset(d, 0, sizeof *d);
    for (u64 p = dyn_off; inside(p, 16, size); p += 16) {
        u64 tag = rd64(image + p);
        if (tag == DT_NULL) return true;
        if (tag < 37) {
            d->v[tag] = rd64(image + p + 8);
            d->has[tag] = true;
        }
    }
    return false;
}

// The dynamic section's image offset, from the record.
inline u64 dyn_offset(const LoaderModule& m) { return m.dynamic - m.base; }

// A string of the module's string table, checked to end inside the image. Null when it does not.
const char* module_string(const u8* image, u64 size, u64 strtab_off, u32 name_off, size_t* len) {
    u64 at = strtab_off + name_off;  // both below 2^33: no overflow
    if (at >= size) return nullptr;
    const void* nul = memchr(image + at, 0, size - at);
    if (!nul) return nullptr;
    *len = (size_t)((const u8*)nul - (image + at));
    return (const char*)(image + at);
}


struct SymView {
    u32 name;
    u8 info;
    u16 shndx;
    u64 value;
};
inline SymView read_sym(const u8* p) {
    SymView s;
    s.name = rd32(p);
    s.info = p[4];
    memcpy(&s.shndx, p + 6, 2);
    s.value = rd64(p + 8);
    return s;
}

}  // namespace

const LoaderSlot k_loader_slots[LOADER_MAX_MODULES] = {
    {"main", 0x7000000000ull, 0x7000000ull},
    {"subsdk0", 0x7007000000ull, 0x1000000ull},
    {"sdk", 0x7008000000ull, 0x78000000ull},  // up to the HLE stub window at 0x7080000000
};

bool loader_parse_nso(const u8* file, size_t file_size, const char* name, u64 slot_size,
                      NsoHeader* out, char* err, size_t err_size) {
    if (file_size < LOADER_NSO_HEADER_READ)
        return rt_msg(err, err_size, "%s: header: file is 0x%zx bytes, shorter than an NSO header",
                    name, file_size);
    if (memcmp(file, "NSO0", 4) != 0) return rt_msg(err, err_size, "%s: header: no NSO0 magic", name);
    NsoHeader h{};
    h.flags = rd32(file + 0x0C);
    for (int i = 0; i < 3; i++) {
        h.file_off[i] = rd32(file + 0x10 + 0x10 * i);
        h.mem_off[i] = rd32(file + 0x14 + 0x10 * i);
        h.size[i] = rd32(file + 0x18 + 0x10 * i);
        h.file_size[i] = rd32(file + 0x60 + 4 * i);
    }
    h.bss = rd32(file + 0x3C);
    u64 end = (u64)h.mem_off[2] + h.size[2] + h.bss;
    h.image_size = (end + SEG_ALIGN - 1) & ~(SEG_ALIGN - 1);
    if (h.image_size > slot_size)
        return rt_msg(err, err_size, "%s: image size 0x%llx is larger than its slot (0x%llx)", name,
                    (unsigned long long)h.image_size, (unsigned long long)slot_size);
    for (int i = 0; i < 3; i++) {
        if (!inside(h.mem_off[i], h.size[i], h.image_size))
            return rt_msg(err, err_size,
                        "%s: %s segment: memory range 0x%x+0x%x lies outside the image (0x%llx)",
                        name, k_seg_names[i], h.mem_off[i], h.size[i],
                        (unsigned long long)h.image_size);
        // The kernel sizes its regions from the gaps between text, ro and data.
        if (i > 0 && (u64)h.mem_off[i - 1] + h.size[i - 1] > h.mem_off[i])
            return rt_msg(err, err_size,
                        "%s: %s segment at 0x%x starts before the end of the %s segment (0x%llx)",
                        name, k_seg_names[i], h.mem_off[i], k_seg_names[i - 1],
                        (unsigned long long)h.mem_off[i - 1] + h.size[i - 1]);
        if ((h.flags >> i & 1) && h.file_size[i] > lz4_bound(h.size[i]))
            return rt_msg(err, err_size,
                        "%s: %s segment: 0x%x compressed bytes for 0x%x bytes is more than LZ4 "
                        "ever needs",
                        name, k_seg_names[i], h.file_size[i], h.size[i]);
        u64 stored = loader_segment_stored(h, i);
        if (!inside(h.file_off[i], stored, file_size))
            return rt_msg(err, err_size,
                        "%s: %s segment: file range 0x%x+0x%llx is past the end of the file "
                        "(0x%zx bytes)",
                        name, k_seg_names[i], h.file_off[i], (unsigned long long)stored,
                        file_size);
    }
    *out = h;
    return true;
}

u64 loader_segment_stored(const NsoHeader& h, int i) {
    return (h.flags >> i & 1) ? h.file_size[i] : h.size[i];
}

bool loader_place_segment(const u8* stored, u64 stored_len, int i, const char* label,
                          const NsoHeader& h, u8* image, char* err, size_t err_size) {
    if (stored_len != loader_segment_stored(h, i) || !inside(h.mem_off[i], h.size[i], h.image_size))
        return rt_msg(err, err_size, "%s: %s segment: range outside the file or image", label,
                    k_seg_names[i]);
    u8* dst = image + h.mem_off[i];
    if (!(h.flags >> i & 1)) {
        if (h.size[i]) memcpy(dst, stored, h.size[i]);
        return true;
    }
    // liblz4 decodes a whole valid block; for a refused one the checked decoder tells how far it
    // got, for the message.
    int got = -1;
    if (stored_len == 0) got = 0;
    else if (stored_len <= INT_MAX && h.size[i] <= INT_MAX)
        got = LZ4_decompress_safe((const char*)stored, (char*)dst, (int)stored_len, (int)h.size[i]);
    if (got >= 0 && (u32)got == h.size[i]) return true;
    size_t made = got >= 0 ? (size_t)got : rt_lz4_decompress(stored, stored_len, dst, h.size[i]);
    return rt_msg(err, err_size, "lz4 %s seg %d: %zu != %u", label, i, made, h.size[i]);
}

bool loader_place_segments(const u8* file, size_t file_size, const char* label,
                           const NsoHeader& h, u8* image, char* err, size_t err_size) {
    for (int i = 0; i < 3; i++) {
        // Ranges were checked by loader_parse_nso; recheck cheaply in case the header was edited.
        u64 stored = loader_segment_stored(h, i);
        if (!inside(h.file_off[i], stored, file_size))
            return rt_msg(err, err_size, "%s: %s segment: range outside the file or image", label,
                        k_seg_names[i]);
        if (!loader_place_segment(file + h.file_off[i], stored, i, label, h, image, err, err_size))
            return false;
    }
    return true;
}

bool loader_read_module(const u8* image, const NsoHeader& h, const char* name, u64 base,
                        LoaderModule* m, char* err, size_t err_size) {
    const u64 size = h.image_size;
    *m = LoaderModule{};
    m->name = name;
    m->base = base;
    m->size = size;
    m->text_off = h.mem_off[0];
    m->text_size = h.size[0];
    m->ro_off = h.mem_off[1];
    m->ro_size = h.size[1];
    m->data_off = h.mem_off[2];
    m->data_size = (u64)h.size[2] + h.bss;

    if (size < 8) return rt_msg(err, err_size, "%s: MOD0 offset: the image is empty", name);
    u64 mod0 = rd32(image + 4);
    if (!inside(mod0, 8, size))
        return rt_msg(err, err_size, "%s: MOD0 offset 0x%llx lies outside the image (0x%llx)", name,
                    (unsigned long long)mod0, (unsigned long long)size);
    if (memcmp(image + mod0, "MOD0", 4) != 0)
        return rt_msg(err, err_size, "%s: MOD0 header at 0x%llx has no MOD0 magic", name,
                    (unsigned long long)mod0);
    i32 rel;
    memcpy(&rel, image + mod0 + 4, 4);
    i64 dyn = (i64)mod0 + rel;
    if (dyn < 0 || (u64)dyn >= size)
        return rt_msg(err, err_size, "%s: MOD0 dynamic offset %d points outside the image", name,
                    rel);
    DynInfo d;
    if (!walk_dynamic(image, size, (u64)dyn, &d))
        return rt_msg(err, err_size, "%s: dynamic section at 0x%llx runs past the image without DT_NULL",
                    name, (unsigned long long)dyn);
    m->dynamic = base + (u64)dyn;

    // Every address the record carries must point into the module itself.
    struct {
        u64 tag;
        const char* what;
        u64 len;
    } const addrs[] = {
        {DT_HASH, "DT_HASH", 8},         {DT_STRTAB, "DT_STRTAB", 0},
        {DT_SYMTAB, "DT_SYMTAB", 0},     {DT_INIT, "DT_INIT", 0},
        {DT_FINI, "DT_FINI", 0},         {DT_INIT_ARRAY, "DT_INIT_ARRAY", 0},
        {DT_FINI_ARRAY, "DT_FINI_ARRAY", 0},
    };
    for (const auto& a : addrs) {
        if (!d.has[a.tag]) continue;
        // An address may sit at the very end only when it names an empty table.
        if (a.len ? !inside(d.v[a.tag], a.len, size) : d.v[a.tag] > size)
            return rt_msg(err, err_size, "%s: %s 0x%llx lies outside the image (0x%llx)", name,
                        a.what, (unsigned long long)d.v[a.tag], (unsigned long long)size);
    }
    if (d.has[DT_INIT] && d.v[DT_INIT]) m->init = base + d.v[DT_INIT];
    if (d.has[DT_FINI] && d.v[DT_FINI]) m->fini = base + d.v[DT_FINI];
    if (d.has[DT_INIT_ARRAY]) {
        u64 sz = d.v[DT_INIT_ARRAYSZ];
        if (!inside(d.v[DT_INIT_ARRAY], sz, size))
            return rt_msg(err, err_size, "%s: DT_INIT_ARRAYSZ 0x%llx runs past the image", name,
                        (unsigned long long)sz);
        m->init_array = base + d.v[DT_INIT_ARRAY];
        m->init_array_size = sz;
    }
    if (d.has[DT_FINI_ARRAY]) {
        u64 sz = d.v[DT_FINI_ARRAYSZ];
        if (!inside(d.v[DT_FINI_ARRAY], sz, size))
            return rt_msg(err, err_size, "%s: DT_FINI_ARRAYSZ 0x%llx runs past the image", name,
                        (unsigned long long)sz);
        m->fini_array = base + d.v[DT_FINI_ARRAY];
        m->fini_array_size = sz;
    }
    if (d.has[DT_SYMTAB]) m->symtab = base + d.v[DT_SYMTAB];
    if (d.has[DT_STRTAB]) m->strtab = base + d.v[DT_STRTAB];
    if (d.has[DT_HASH]) {
        u64 nsyms = rd32(image + d.v[DT_HASH] + 4);
        if (nsyms) {
            if (!d.has[DT_SYMTAB] || !d.has[DT_STRTAB])
                return rt_msg(err, err_size, "%s: DT_HASH: symbols without DT_SYMTAB or DT_STRTAB",
                            name);
            // The table must lie in bytes the file gave (the segments, not the bss), so a small
            // file cannot claim millions of symbols.
            u64 loaded = (u64)h.mem_off[2] + h.size[2];
            if (!inside(d.v[DT_SYMTAB], nsyms * SYM_SIZE, loaded))
                return rt_msg(err, err_size,
                            "%s: DT_SYMTAB: %llu symbols at 0x%llx run past the module's "
                            "segments (0x%llx)",
                            name, (unsigned long long)nsyms, (unsigned long long)d.v[DT_SYMTAB],
                            (unsigned long long)loaded);
        }
        m->nsyms = nsyms;
    }
    return true;
}

// ---- Symbol index ---------------------------------------------------------------------------------

namespace {

constexpr u64 slot_tag(u64 hash) { return hash & 0xFFFFFFFF00000000ull; }

// Enters entry e (hash h) unless an earlier definition of its name is in the table: the first
// definition in load order wins.
void index_put(LoaderSymIndex* ix, u32 e, u64 hash) {
    size_t mask = ix->slots.size() - 1;
    const LoaderSymIndex::Entry& in = ix->entries[e];
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        u64 s = ix->slots[i];
        if (!s) {
            ix->slots[i] = slot_tag(hash) | (e + 1);
            return;
        }
        if (slot_tag(s) == slot_tag(hash)) {
            const LoaderSymIndex::Entry& old = ix->entries[(u32)s - 1];
            if (old.len == in.len && memcmp(old.name, in.name, in.len) == 0) return;
        }
    }
}

struct Def {
    u64 hash;
    u32 entry;
};

// The number of definitions, or false with the error of a symbol table past its image.
bool count_definitions(const LoaderImage* mods, int n, u64* total, char* err, size_t err_size) {
    *total = 0;
    for (int k = 0; k < n; k++) {
        const LoaderModule& m = *mods[k].mod;
        u64 symtab = m.symtab - m.base;
        if (m.nsyms && !inside(symtab, m.nsyms * SYM_SIZE, m.size))
            return rt_msg(err, err_size, "%s: DT_SYMTAB: symbol table runs past the image", m.name);
        for (u64 i = 1; i < m.nsyms; i++) *total += read_sym(mods[k].bytes + symtab + i * SYM_SIZE).shndx != 0;
    }
    return true;
}

// Every definition's entry in load order, and its hash.
bool read_definitions(const LoaderImage* mods, int n, LoaderSymIndex* ix, std::vector<Def>* defs, char* err,
                      size_t err_size) {
    for (int k = 0; k < n; k++) {
        const LoaderModule& m = *mods[k].mod;
        const u8* img = mods[k].bytes;
        u64 symtab = m.symtab - m.base, strtab = m.strtab - m.base;
        for (u64 i = 1; i < m.nsyms; i++) {
            SymView s = read_sym(img + symtab + i * SYM_SIZE);
            if (s.shndx == 0) continue;
            size_t len;
            const char* nm = module_string(img, m.size, strtab, s.name, &len);
            if (!nm)
                return rt_msg(err, err_size, "%s: symbol %llu: name offset 0x%x runs past the image", m.name,
                            (unsigned long long)i, s.name);
            defs->push_back({rt_name_hash(nm, len), (u32)ix->entries.size()});
            ix->entries.push_back({nm, m.base + s.value, (u32)len});
        }
    }
    return true;
}

}  // namespace

bool loader_index_symbols(const LoaderImage* mods, int n, LoaderSymIndex* ix, char* err,
                          size_t err_size) {
    // Sized by the definitions only: a module that mostly imports would otherwise double a table
    // that must stay small enough for the caches.
    u64 total = 0;
    if (!count_definitions(mods, n, &total, err, err_size)) return false;
    size_t cap = 16;
    while (cap < total * 2) cap <<= 1;
    ix->slots.assign(cap, 0);
    ix->entries.clear();
    ix->entries.reserve(total);
    std::vector<Def> defs;
    defs.reserve(total);
    if (!read_definitions(mods, n, ix, &defs, err, err_size)) return false;
    // Entered region by region of the table (a stable sort by home slot), so a table larger than
    // the caches is written through a window that fits them instead of at random. Definitions of
    // one name share their home slot and keep their load order.
    constexpr int REGION_BITS = 10;
    int shift = 0;
    while ((cap >> shift) > ((size_t)1 << REGION_BITS)) shift++;
    std::vector<u32> start(((size_t)1 << REGION_BITS) + 1, 0);
    size_t mask = cap - 1;
    for (const Def& d : defs) start[((d.hash & mask) >> shift) + 1]++;
    for (size_t r = 1; r < start.size(); r++) start[r] += start[r - 1];
    std::vector<Def> sorted(defs.size());
    for (const Def& d : defs) sorted[start[(d.hash & mask) >> shift]++] = d;
    for (const Def& d : sorted) index_put(ix, d.entry, d.hash);
    return true;
}

namespace {

u64 index_find_hashed(const LoaderSymIndex& ix, const char* name, size_t len, u64 h) {
    if (ix.slots.empty()) return 0;
    size_t mask = ix.slots.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        u64 s = ix.slots[i];
        if (!s) return 0;
        if (slot_tag(s) != slot_tag(h)) continue;
        const LoaderSymIndex::Entry& e = ix.entries[(u32)s - 1];
        if (e.len == len && memcmp(e.name, name, len) == 0) return e.addr;
    }
}

}  // namespace

u64 loader_index_find(const LoaderSymIndex& ix, const char* name, size_t len) {
    return index_find_hashed(ix, name, len, rt_name_hash(name, len));
}

// ---- Relocation and binding ------------------------------------------------------------------------

namespace {

struct Binder {
    const LoaderModule& m;
    const u8* img;
    const LoaderSymIndex& ix;
    std::vector<u64> value;  // resolved S per symbol index
    std::vector<u64> hash;   // name hash of an undefined symbol, computed ahead
    std::vector<u8> known;   // bit 0: value resolved, bit 1: hash computed

    Binder(const LoaderModule& mod, const u8* image, const LoaderSymIndex& index)
        : m(mod), img(image), ix(index), value(mod.nsyms), hash(mod.nsyms), known(mod.nsyms) {}
    static constexpr u8 RESOLVED = 1, HASHED = 2;

    // Called a few records ahead of use: hashes an undefined symbol's name and prefetches its
    // slot, so the index's cache misses overlap with the work on earlier records.
    void prefetch(u64 i) {
        if (i >= m.nsyms || known[i]) return;
        SymView s = read_sym(img + (m.symtab - m.base) + i * SYM_SIZE);
        if (s.shndx != 0) return;
        size_t len;
        const char* nm = module_string(img, m.size, m.strtab - m.base, s.name, &len);
        if (!nm) return;
        u64 h = rt_name_hash(nm, len);
        hash[i] = h;
        known[i] = HASHED;
        if (!ix.slots.empty()) __builtin_prefetch(&ix.slots[h & (ix.slots.size() - 1)]);
    }

    // S for symbol i (already checked to be below nsyms). False when its name is unreadable.
    bool resolve(u64 i, u64* out, char* err, size_t err_size) {
        if (known[i] & RESOLVED) {
            *out = value[i];
            return true;
        }
        SymView s = read_sym(img + (m.symtab - m.base) + i * SYM_SIZE);
        u64 v;
        if (s.shndx != 0) {
            v = m.base + s.value;
        } else {
            size_t len;
            const char* nm = module_string(img, m.size, m.strtab - m.base, s.name, &len);
            if (!nm)
                return rt_msg(err, err_size,
                            "%s: symbol %llu: name offset 0x%x runs past the image", m.name,
                            (unsigned long long)i, s.name);
            u64 h = (known[i] & HASHED) ? hash[i] : rt_name_hash(nm, len);
            if (GuestFn fn = hle_lookup_impl(nm)) {
                v = hle_register(nm, fn);
            } else if (u64 a = index_find_hashed(ix, nm, len, h)) {
                v = a;
            } else if ((s.info >> 4) == STB_WEAK) {
                v = 0;
            } else {
                v = hle_register(nm, nullptr);
            }
        }
        value[i] = v;
        known[i] = RESOLVED;
        *out = v;
        return true;
    }
};

bool apply_rela(const LoaderImage& li, Binder& b, u64 off, u64 bytes, const char* table,
                int* host_imports, char* err, size_t err_size) {
    const LoaderModule& m = *li.mod;
    u8* img = li.bytes;
    u64 count = bytes / RELA_SIZE;  // a size below one record means none
    if (count == 0) return true;
    if (!inside(off, count * RELA_SIZE, m.size))
        return rt_msg(err, err_size, "%s: %s: %llu records at 0x%llx run past the image", m.name,
                    table, (unsigned long long)count, (unsigned long long)off);
    constexpr u64 AHEAD = 8;
    for (u64 r = 0; r < AHEAD && r < count; r++) b.prefetch(rd64(img + off + r * RELA_SIZE + 8) >> 32);
    for (u64 r = 0; r < count; r++) {
        if (r + AHEAD < count) b.prefetch(rd64(img + off + (r + AHEAD) * RELA_SIZE + 8) >> 32);
        const u8* rec = img + off + r * RELA_SIZE;
        u64 place = rd64(rec);
        u64 info = rd64(rec + 8);
        u64 addend = rd64(rec + 16);
        u32 type = (u32)info;
        u64 sym = info >> 32;
        if (type != R_AARCH64_RELATIVE && type != R_AARCH64_ABS64 &&
            type != R_AARCH64_GLOB_DAT && type != R_AARCH64_JUMP_SLOT)
            return rt_msg(err, err_size, "%s: reloc type %u", m.name, type);
        if (!inside(place, 8, m.size))
            return rt_msg(err, err_size,
                        "%s: %s record %llu: place 0x%llx lies outside the image (0x%llx)",
                        m.name, table, (unsigned long long)r, (unsigned long long)place,
                        (unsigned long long)m.size);
        if (type == R_AARCH64_RELATIVE) {
            wr64(img + place, m.base + addend);
            continue;
        }
        if (sym >= m.nsyms)
            return rt_msg(err, err_size,
                        "%s: %s record %llu: symbol index %llu out of range (%llu symbols)",
                        m.name, table, (unsigned long long)r, (unsigned long long)sym,
                        (unsigned long long)m.nsyms);
        u64 s = 0;
        if (!b.resolve(sym, &s, err, err_size)) return false;
        if (hle_in_stub_window(s)) (*host_imports)++;
        wr64(img + place, s ? s + addend : 0);
    }
    return true;
}

bool apply_relr(const LoaderImage& li, u64 off, u64 bytes, u64* places, char* err,
                size_t err_size) {
    const LoaderModule& m = *li.mod;
    u8* img = li.bytes;
    u64 count = bytes / 8;
    if (count == 0) return true;
    if (!inside(off, count * 8, m.size))
        return rt_msg(err, err_size, "%s: DT_RELR: %llu words at 0x%llx run past the image", m.name,
                    (unsigned long long)count, (unsigned long long)off);
    u64 where = 0;
    for (u64 k = 0; k < count; k++) {
        u64 e = rd64(img + off + 8 * k);
        if ((e & 1) == 0) {
            if (!inside(e, 8, m.size))
                return rt_msg(err, err_size,
                            "%s: DT_RELR word %llu: place 0x%llx lies outside the image (0x%llx)",
                            m.name, (unsigned long long)k, (unsigned long long)e,
                            (unsigned long long)m.size);
            wr64(img + e, rd64(img + e) + m.base);
            (*places)++;
            where = e + 8;
            continue;
        }
        for (int bit = 1; bit < 64; bit++) {
            if (!(e >> bit & 1)) continue;
            u64 p = where + 8 * (u64)(bit - 1);
            if (where > m.size || !inside(p, 8, m.size))
                return rt_msg(err, err_size,
                            "%s: DT_RELR word %llu: bitmap place 0x%llx lies outside the image "
                            "(0x%llx)",
                            m.name, (unsigned long long)k, (unsigned long long)p,
                            (unsigned long long)m.size);
            wr64(img + p, rd64(img + p) + m.base);
            (*places)++;
        }
        // Stays far below 2^64: at most one step of 504 per word of a table inside the image.
        where += 63 * 8;
    }
    return true;
}

}  // namespace

bool loader_relocate(const LoaderImage* mods, int n, const LoaderSymIndex& ix,
                     LoaderLinkStats* st, char* err, size_t err_size) {
    *st = LoaderLinkStats{};
    for (int k = 0; k < n; k++) {
        const LoaderImage& li = mods[k];
        const LoaderModule& m = *li.mod;
        DynInfo d;
        if (!walk_dynamic(li.bytes, m.size, dyn_offset(m), &d))
            return rt_msg(err, err_size, "%s: dynamic section runs past the image without DT_NULL",
                        m.name);
        if (d.has[DT_RELR] &&
            !apply_relr(li, d.v[DT_RELR], d.v[DT_RELRSZ], &st->relr_places[k], err, err_size))
            return false;
        // The binder keeps a record per symbol: a module with no relocation records (a library
        // that only defines) does without.
        bool relocs = (d.has[DT_RELA] && d.v[DT_RELASZ] >= RELA_SIZE) ||
                      (d.has[DT_JMPREL] && d.v[DT_PLTRELSZ] >= RELA_SIZE);
        if (!relocs) continue;
        Binder b(m, li.bytes, ix);
        if (d.has[DT_RELA] && !apply_rela(li, b, d.v[DT_RELA], d.v[DT_RELASZ], "DT_RELA",
                                          &st->host_imports[k], err, err_size))
            return false;
        if (d.has[DT_JMPREL] && !apply_rela(li, b, d.v[DT_JMPREL], d.v[DT_PLTRELSZ], "DT_JMPREL",
                                            &st->host_imports[k], err, err_size))
            return false;
    }
    return true;
}

const char* loader_symbol_at_in(const LoaderImage* mods, int n, u64 a, u64* out) {
    const char* best = nullptr;
    u64 best_addr = 0;
    for (int k = 0; k < n; k++) {
        const LoaderModule& m = *mods[k].mod;
        if (a < m.base || a - m.base >= m.size || !m.nsyms) continue;
        const u8* img = mods[k].bytes;
        u64 symtab = m.symtab - m.base, strtab = m.strtab - m.base;
        if (!inside(symtab, m.nsyms * SYM_SIZE, m.size)) continue;
        for (u64 i = 1; i < m.nsyms; i++) {
            SymView s = read_sym(img + symtab + i * SYM_SIZE);
            if (s.shndx == 0 || (s.info & 15) != STT_FUNC) continue;
            u64 at = m.base + s.value;
            // A later symbol wins only with a strictly larger address.
            if (at > a || (best && at <= best_addr)) continue;
            size_t len;
            const char* nm = module_string(img, m.size, strtab, s.name, &len);
            if (!nm) continue;
            best = nm;
            best_addr = at;
        }
    }
    if (out) *out = best ? a - best_addr : a;
    return best;
}
