// Shader preparation: the index of every shader in the game's containers, and the run that hands
// each listed record with its code to the renderer.
#include "gpu/shaders/prep.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "guest/code/loader.h"
#include "plat/log.h"
#include "plat/plat.h"

// Builds an index from shader hash to code location, then uses it to feed listed records to the
// renderer. shader_prep_run scans the game folder and two segments of the main module, each buffer
// passing through idx_buffer, idx_bnsh and idx_program, then collects the records whose shaders
// were found, hands them over with copies of their code and waits for the builds. The index
// outlives a run and is reused until it is reset. A run takes shader_prep_run_one first and
// idx_lock second, and holds both until it returns.
#define LOG_AREA "[shader] "

namespace {

constexpr int IDX_MAX_DEPTH = 8;
// Keeps positions within a file small enough for the 32-bit offsets in the index.
constexpr size_t IDX_MAX_FILE = 0x7FFFFFFE;
// Must be a power of two, since slots are chosen by masking with the capacity minus one; doubling
// preserves that.
constexpr size_t IDX_FIRST_CAP = 16384;
constexpr size_t BLOB_PAD = 256;
constexpr u32 SEG_MAX = 0x0FFFFFFF;
constexpr size_t REC_LINE = 2048;
constexpr int PROGRESS_EVERY = 8;
constexpr u64 ID_MIX = 0x9E3779B97F4A7C15ull;

const char* g_list_override;

struct IdxFile {
    std::string path;        // empty for an in-memory segment
    std::vector<u8> data;    // in-memory segments only
};

struct ShaderIndexEntry {
    // 0 marks an empty slot, which is what calloc leaves behind.
    u64 hash;
    u32 file, offset, length, size, size2, zero;
};

std::mutex idx_lock;  // the index is built and read by one preparation at a time
std::vector<IdxFile> idx_files;
ShaderIndexEntry* idx_tab;
size_t idx_cap, idx_n;
// The code spans [start, end) indexed in the current file. Each stage of a container has code of
// its own, so a span overlapping one indexed already (or starting at the same place) is skipped:
// a damaged or crafted container whose stages overlap then costs one pass over its bytes, where
// hashing every stage's span would cost one pass per stage.
std::map<size_t, size_t> code_spans;

std::mutex shader_prep_run_one;

template <typename T>
T rd(const u8* b, size_t at) {
    T v;
    memcpy(&v, b + at, sizeof v);
    return v;
}

bool span_take(size_t start, size_t end) {
    // The spans held never overlap, so checking the two neighbours is enough. With [100,200) held,
    // [50,120) is refused by the next span and [150,220) by the previous one, while [200,260) only
    // touches it and is taken.
    auto next = code_spans.upper_bound(start);
    if (next != code_spans.end() && next->first < end) return false;
    if (next != code_spans.begin() && std::prev(next)->second > start) return false;
    code_spans.emplace_hint(next, start, end);
    return true;
}

void idx_insert(ShaderIndexEntry* tab, size_t cap, const ShaderIndexEntry& e) {
    // Does not look for duplicates; idx_add does that before calling.
    size_t i = e.hash & (cap - 1);
    while (tab[i].hash) i = (i + 1) & (cap - 1);
    tab[i] = e;
}

const ShaderIndexEntry* idx_find(u64 hash) {
    if (!idx_cap || !hash) return nullptr;
    for (size_t i = hash & (idx_cap - 1); idx_tab[i].hash; i = (i + 1) & (idx_cap - 1))
        if (idx_tab[i].hash == hash) return &idx_tab[i];
    return nullptr;
}

void idx_add(const ShaderIndexEntry& e) {
    if (idx_find(e.hash)) return;
    // Staying at most half full guarantees the empty slot that ends the probes in idx_find and
    // idx_insert. Growth frees the old table, so entry pointers from idx_find do not survive an
    // insertion.
    if (2 * idx_n >= idx_cap) {
        size_t cap = idx_cap ? idx_cap * 2 : IDX_FIRST_CAP;
        ShaderIndexEntry* tab = (ShaderIndexEntry*)calloc(cap, sizeof(ShaderIndexEntry));
        if (!tab) rt_log(LOG_AREA "out of memory for the shader index\n"), abort();
        for (size_t i = 0; i < idx_cap; i++)
            if (idx_tab[i].hash) idx_insert(tab, cap, idx_tab[i]);
        free(idx_tab);
        idx_tab = tab, idx_cap = cap;
    }
    idx_insert(idx_tab, idx_cap, e);
    idx_n++;
}

// The shaders of one variation's program record at prog (offsets from the container start c0).
int idx_program(const u8* c0, u64 fsize, u64 prog, size_t base, u32 file) {
    int added = 0;
    for (int j = 0; j < 6; j++) {
        u64 s = rd<u64>(c0, prog + 8 + 8 * j);
        // Testing s > fsize first keeps the unsigned subtraction from wrapping. The same pattern
        // guards the offsets below.
        if (!s || s > fsize || fsize - s < 32) continue;
        u64 h = rd<u64>(c0, s + 8), c = rd<u64>(c0, s + 16);
        u32 len = rd<u32>(c0, s + 24);
        if (h > fsize || fsize - h < 1872 || c >= fsize || len > fsize - c) continue;
        u32 v = rd<u32>(c0, h + 1792), w = rd<u32>(c0, h + 1788);
        // The code must be non-empty, and code and constants together must fit in the stated
        // length.
        if (v < 1 || v > len || w > len - v) continue;
        // Positions count from the start of the buffer, not of the container, so spans from
        // different containers in it can be compared.
        size_t pos = base + c;
        if (!span_take(pos, pos + v + w)) continue;
        u64 hash = shader_code_hash(c0 + c, (size_t)v + w);
        if (!hash) continue;
        // idx_add ignores a hash it already holds, so the change in idx_n tells whether this
        // shader was new.
        size_t before = idx_n;
        idx_add({hash, file, (u32)pos, v + w, v, w, 0});
        added += idx_n != before;
    }
    return added;
}

bool read_file(const char* path, std::vector<u8>* out, size_t min_size) {
    struct stat st;
    // Sizes outside the limits are refused before anything is allocated.
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || (size_t)st.st_size < min_size ||
        (size_t)st.st_size > IDX_MAX_FILE)
        return false;
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    out->resize((size_t)st.st_size);
    bool ok = fread(out->data(), 1, out->size(), f) == out->size();
    fclose(f);
    return ok;
}

// Indexes every "BNSH" at an 8-aligned position; returns how many shaders were added.
int idx_buffer(const u8* b, size_t n, u32 file) {
    // Spans are positions within one buffer and mean nothing in the next.
    code_spans.clear();
    int added = 0;
    // The n >= 8 test protects n - 8 from wrapping on a tiny buffer.
    for (size_t p = 0; n >= 8 && p <= n - 8; p += 8)
        if (memcmp(b + p, "BNSH\0\0\0\0", 8) == 0) added += idx_bnsh(b, n, p, file);
    return added;
}

bool wanted_name(const char* name) {
    size_t n = strlen(name);
    return (n >= 6 && strcmp(name + n - 5, "bfsha") == 0) || (n >= 6 && strcmp(name + n - 5, ".ptcl") == 0) ||
           (n >= 5 && strcmp(name + n - 4, ".arc") == 0);
}

void idx_dir(const std::string& folder, int depth) {
    // stat follows symbolic links, so this limit also ends a walk through links that form a loop.
    if (depth >= IDX_MAX_DEPTH) return;
    DIR* d = opendir(folder.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        // Besides hidden entries this skips "." and "..", which would otherwise send the walk back
        // into the same folders.
        if (e->d_name[0] == '.') continue;
        std::string path = folder + "/" + e->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            idx_dir(path, depth + 1);
            continue;
        }
        std::vector<u8> data;
        if (!wanted_name(e->d_name) || !read_file(path.c_str(), &data, 1)) continue;
        // Entries are tagged with the number the file will have once pushed. A file that adds
        // nothing is not pushed, and no entry refers to its number, so the next file can take it.
        // Only the path is kept; blob_read opens the file again for the code.
        if (idx_buffer(data.data(), data.size(), (u32)idx_files.size()) > 0)
            idx_files.push_back({path, {}});
    }
    closedir(d);
}

void idx_main_module(const std::string& romfs) {
    std::vector<u8> m;
    std::string path = romfs + "/../exefs/main";
    if (!read_file(path.c_str(), &m, 257) || memcmp(m.data(), "NSO0", 4) != 0) return;
    u32 flags = rd<u32>(m.data(), 12);
    for (int i = 1; i <= 2; i++) {
        // For segment 1 the file offset is read at 0x20, the unpacked size at 0x28 and the stored
        // size at 0x64.
        u32 off = rd<u32>(m.data(), 0x10 + 16 * i), size = rd<u32>(m.data(), 0x18 + 16 * i);
        u32 stored = rd<u32>(m.data(), 0x60 + 4 * i);
        if (size < 1 || size > SEG_MAX || off > m.size()) continue;
        std::vector<u8> seg(size);
        // Bit i of the flags selects a compressed segment, which must unpack to exactly its
        // declared size to be used.
        if (flags >> i & 1) {
            if (stored > m.size() - off || rt_lz4_decompress(m.data() + off, stored, seg.data(), size) != size) continue;
        } else {
            if (size > m.size() - off || stored < size) continue;
            memcpy(seg.data(), m.data() + off, size);
        }
        // The unpacked bytes are moved into the file list, since an entry's offset refers to them
        // and not to a position in the module file.
        if (idx_buffer(seg.data(), seg.size(), (u32)idx_files.size()) > 0)
            idx_files.push_back({"", std::move(seg)});
    }
}

u64 idx_id() {
    // A sum does not depend on slot order, so the same set of shaders gives the same id however it
    // was inserted. 0 is kept for "no index".
    u64 id = idx_n;
    for (size_t i = 0; i < idx_cap; i++) {
        u64 h = idx_tab[i].hash;
        if (h) id += ((h >> 31) ^ h) * ID_MIX;
    }
    return id ? id : 1;
}

// The code of one indexed shader, copied and zero-padded. Files stay open in `open`.
bool blob_read(const ShaderIndexEntry* e, ShaderBlob* blob, std::vector<FILE*>* open) {
    *blob = ShaderBlob{};
    if (e->file >= idx_files.size()) return false;
    // calloc supplies the zero padding after the code.
    u8* code = (u8*)calloc((size_t)e->length + BLOB_PAD, 1);
    if (!code) return false;
    const IdxFile& f = idx_files[e->file];
    bool ok;
    if (f.path.empty()) {
        // Widening before the addition keeps the 32-bit sum from wrapping past the check.
        ok = (size_t)e->offset + e->length <= f.data.size();
        if (ok) memcpy(code, f.data.data() + e->offset, e->length);
    } else {
        if (open->size() < idx_files.size()) open->resize(idx_files.size(), nullptr);
        // The reference stores the handle in the caller's vector, so later shaders from the same
        // file reuse it. hand_over closes them all.
        FILE*& fp = (*open)[e->file];
        if (!fp) fp = fopen(f.path.c_str(), "rb");
        ok = fp && fseeko(fp, e->offset, SEEK_SET) == 0 && fread(code, 1, e->length, fp) == e->length;
    }
    if (!ok) {
        free(code);
        return false;
    }
    *blob = {code, e->length, 0, 0, e->size, e->size2};
    return true;
}

// A compute record has its only hash in vs, so fs is checked for graphics alone.
bool in_index(const ShaderRec& r) { return idx_find(r.vs) && (r.kind == 'C' || idx_find(r.fs)); }

// Keeps the seen lines whose shaders exist in the index.
std::string filter_seen(const std::string& text) {
    std::string kept;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        // For a last line without a newline this moves past the end and stops the loop.
        at = end + 1;
        ShaderRec r;
        if (line.size() < REC_LINE && shader_rec_parse(line.c_str(), &r) && in_index(r)) kept += line + "\n";
    }
    return kept;
}

struct Work {
    std::string line;
    int origin;  // 0 main list, 1 seen list
};

struct Counts {
    int prepared[2] = {0, 0}, not_found = 0, failed = 0;
};

void collect(const std::string& text, int origin, bool keep_shipped, std::vector<Work>* out, Counts* c) {
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        ShaderRec r;
        if (line.size() >= REC_LINE || !shader_rec_parse(line.c_str(), &r)) continue;
        // Seen records that the built-in list has are dropped, as that list already supplies them.
        // With a replacement list it is not part of the run, so they stay.
        if (origin == 1 && !keep_shipped && shader_seen_shipped(line.c_str())) continue;
        if (!in_index(r)) {
            c->not_found++;
            continue;
        }
        out->push_back({line, origin});
    }
}

struct Progress {
    PrepProgress fn;
    int value = 0, total = 0;
    void update(int handed) {
        int done = handed - renderer_prepare_pending();
        if (done > total) done = total;
        // The value never goes back: with 16 handed and 5 pending it is 11, and if 24 handed with
        // 15 pending then gives 9, it remains 11.
        if (done > value) value = done;
        if (fn) fn(value, total);
    }
};

bool skipping(const std::atomic<u32>* skip) { return skip && skip->load() != 0; }

// Hands every collected record over; returns how many were handed.
int hand_over(const std::vector<Work>& work, Progress* pr, const std::atomic<u32>* skip, Counts* c) {
    std::vector<FILE*> open;
    int handed = 0;
    for (const Work& w : work) {
        if (skipping(skip)) break;
        ShaderRec r;
        // The result needs no check because collect accepted the same line.
        shader_rec_parse(w.line.c_str(), &r);
        ShaderBlob b1, b2{};
        bool ok = blob_read(idx_find(r.vs), &b1, &open);
        // When the second stage cannot be read, the first copy is freed here, since the frees
        // below run only if both reads worked.
        if (ok && r.kind == 'G' && !blob_read(idx_find(r.fs), &b2, &open)) ok = false, free((void*)b1.code);
        if (!ok) {
            c->not_found++;
        } else {
            // Set before each record is queued, so that a later build failure is counted for the
            // right list.
            renderer_prepare_origin(w.origin);
            if (renderer_prepare(&r, &b1, r.kind == 'G' ? &b2 : nullptr)) c->prepared[w.origin]++;
            else c->failed++;
            free((void*)b1.code);
            // For a compute record this pointer is null and free does nothing.
            free((void*)b2.code);
        }
        // Records whose code could not be read count as handed too, so progress can still reach
        // the total.
        if (++handed % PROGRESS_EVERY == 0) pr->update(handed);
    }
    for (FILE* f : open)
        if (f) fclose(f);
    return handed;
}

}  // namespace

int idx_bnsh(const u8* b, size_t n, size_t p, u32 file) {
    // Takes no lock and does not clear the spans; idx_buffer clears them once per buffer.
    if (p > n || n - p < 32 || rd<u16>(b, p + 12) != 0xFEFF) return 0;
    const u8* c0 = b + p;
    u64 fsize = rd<u32>(c0, 28);
    if (fsize < 64 || fsize > n - p) return 0;
    u64 g = rd<u16>(c0, 22);
    // The 40 bytes cover the count at g + 28 and the table offset at g + 32.
    if (fsize < g + 40 || memcmp(c0 + g, "grsc", 4) != 0) return 0;
    u64 table = rd<u64>(c0, g + 32);
    u32 count = rd<u32>(c0, g + 28);
    // Dividing avoids overflow in count * 64. With fsize 1024 and the table at 512, at most 8
    // entries are accepted.
    if (table >= fsize || count > (fsize - table) / 64) return 0;
    int added = 0;
    for (u32 i = 0; i < count; i++) {
        u64 prog = rd<u64>(c0, table + 64 * i + 16);
        // 56 bytes are the 8 skipped at the start of the record plus the six 8-byte stage offsets
        // idx_program reads.
        if (!prog || prog > fsize || fsize - prog < 56) continue;
        added += idx_program(c0, fsize, prog, p, file);
    }
    return added;
}

// Only the pointer is stored, so the text must stay alive while it can still be read; null brings
// the built-in list back.
void shader_prep_use_list(const char* text) { g_list_override = text; }

const char* shader_prep_shipped_list() {
    extern const char k_shipped_list[];
    return g_list_override ? g_list_override : k_shipped_list;
}

size_t shader_prep_index_size() {
    // A run holds this lock through its wait for builds, so a call made meanwhile blocks until the
    // run returns.
    std::lock_guard<std::mutex> lock(idx_lock);
    return idx_n;
}

u64 shader_prep_index_id() {
    std::lock_guard<std::mutex> lock(idx_lock);
    return idx_n ? idx_id() : 0;
}

void shader_prep_index_reset() {
    std::lock_guard<std::mutex> lock(idx_lock);
    idx_files.clear();
    code_spans.clear();
    free(idx_tab);
    idx_tab = nullptr;
    idx_cap = idx_n = 0;
}

namespace {

// The main list: YQVUZURA_SHADER_LIST's file or the built-in text (which may be empty); false when
// the named file cannot be read.
bool main_list(std::string* out, bool* replaced) {
    const char* path = getenv("YQVUZURA_SHADER_LIST");
    *replaced = path && *path;
    if (!*replaced) {
        *out = shader_prep_shipped_list();
        return true;
    }
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    fclose(f);
    return true;
}

void wait_builds(Progress* pr, int handed, const std::atomic<u32>* skip) {
    for (;;) {
        // Pending builds are tested before the skip flag, so a finished batch is ended properly
        // even when a skip was requested. A skip with builds still pending returns without ending
        // it.
        if (renderer_prepare_pending() == 0) {
            renderer_prepare_end();
            return;
        }
        if (skipping(skip)) return;
        pr->update(handed);
        usleep(5000);
    }
}

}  // namespace

bool shader_prep_run(const char* romfs, PrepProgress progress, const std::atomic<u32>* skip) {
    std::lock_guard<std::mutex> one(shader_prep_run_one);
    u64 start = plat_now_ns();
    std::string list;
    bool replaced = false;
    u64 seen_id = 0;
    std::string seen;
    // The records met in earlier play are prepared without a main list too: the built-in list is
    // empty until one gathered from the game is shipped. A replacement list that cannot be read
    // means no preparation at all.
    bool listed = main_list(&list, &replaced);
    if (listed) seen = shader_seen_read(&seen_id);
    if (!listed || (list.empty() && seen.empty())) {
        rt_log(LOG_AREA "preparation: no variant list\n");
        return false;
    }
    if (!renderer_prepare_begin()) {
        rt_log(LOG_AREA "preparation: no GPU device yet\n");
        return false;
    }
    // A total of 0 reports that work has begun before the number of records is known, as indexing
    // comes first.
    if (progress) progress(0, 0);
    std::lock_guard<std::mutex> lock(idx_lock);
    u64 idx_start = plat_now_ns();
    if (!idx_n) {
        idx_dir(romfs, 0);
        idx_main_module(romfs);
    }
    double idx_ms = plat_ms_since(idx_start);
    // With an empty index the seen list is left alone, because filtering against it would drop
    // every line.
    if (idx_n) {
        u64 id = idx_id();
        std::string kept;
        // A different id means the seen lines were stored for another set of shaders, so they are
        // filtered and the file rewritten. Otherwise only the id is passed on.
        bool rewrite = !seen.empty() && seen_id != id;
        if (rewrite) seen = kept = filter_seen(seen);
        shader_seen_prep_done(id, rewrite ? &kept : nullptr);
    }
    std::vector<Work> work;
    Counts c;
    collect(list, 0, replaced, &work, &c);
    collect(seen, 1, replaced, &work, &c);
    Progress pr{progress, 0, (int)work.size()};
    // The renderer's counts carry on across runs, so this run's failures are differences: 3 before
    // and 5 after means 2 move from prepared to failed.
    int failed_before[2] = {renderer_prepare_failed_later(0), renderer_prepare_failed_later(1)};
    if (progress) progress(0, pr.total);
    int handed = hand_over(work, &pr, skip, &c);
    wait_builds(&pr, handed, skip);
    bool skipped = skipping(skip);
    if (progress) progress(pr.total, pr.total);
    // Builds that failed on the workers were counted as prepared when they were queued.
    for (int o = 0; o < 2 && !skipped; o++) {
        int later = renderer_prepare_failed_later(o) - failed_before[o];
        c.prepared[o] -= later;
        c.failed += later;
    }
    rt_log(LOG_AREA "prepared %d + %d seen before, not found %d%s%s (%d failed; index %zu shaders in %.0f ms, total "
                    "%.0f ms)\n",
           c.prepared[0], c.prepared[1], c.not_found, skipped ? ", " : "", skipped ? "skipped" : "", c.failed, idx_n,
           idx_ms, plat_ms_since(start));
    return true;
}

void shader_prep_boot(const char* romfs) {
    const char* v = getenv("YQVUZURA_SHADER_PREP");
    // Text that is not a number reads as 0 and leaves preparation off. Without a skip flag, the
    // call returns only after the builds are done.
    if (v && atoi(v) != 0) shader_prep_run(romfs, nullptr, nullptr);
}
