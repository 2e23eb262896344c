// What the executor records when the game draws with something new: the optional key file, the
// first-visit log and the stale-program check.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "plat/log.h"
#include "gpu/gmem/gmem.h"
#include "gpu/shaders/keys.h"
#include "gpu/shaders/prep.h"

#define LOG_AREA "[shader] "

namespace {

constexpr size_t REC_LINE = 2048;

std::once_flag g_rec_path_once;
const char* g_rec_path;  // null: no key file
std::mutex g_rec_lock;
bool g_rec_loaded;
HashSet g_rec_seen;

std::mutex g_visit_lock;
HashSet g_visit_seen;
std::atomic<int> g_visit_n;
std::atomic<int> g_fp_logged;

const char* rec_path() {
    std::call_once(g_rec_path_once, [] {
        const char* p = getenv("YQVUZURA_RECORD_KEYS");
        g_rec_path = p && *p ? p : nullptr;
    });
    return g_rec_path;
}

// Trims the line end (CR or LF) in place.
void cut_line_end(char* line) { line[strcspn(line, "\r\n")] = 0; }

// Caller holds g_rec_lock.
void rec_load(const char* path) {
    g_rec_loaded = true;
    FILE* f = fopen(path, "rb");
    if (!f) return;
    char line[REC_LINE];
    while (fgets(line, sizeof line, f)) {
        cut_line_end(line);
        if (line[0] == 'C' || line[0] == 'G') hs_add(&g_rec_seen, shader_code_hash(line, strlen(line)));
    }
    fclose(f);
}

}  // namespace

bool shader_rec_recording() { return rec_path() || shader_seen_on(); }

void shader_rec_note(const ShaderRec* rec) {
    shader_seen_note(rec);
    const char* path = rec_path();
    if (!path) return;
    char line[REC_LINE];
    shader_rec_format(rec, line, sizeof line);
    std::lock_guard<std::mutex> lock(g_rec_lock);
    if (!g_rec_loaded) rec_load(path);
    if (!hs_add(&g_rec_seen, shader_code_hash(line, strlen(line)))) return;
    if (FILE* f = fopen(path, "ab")) {
        fprintf(f, "%s\n", line);
        fclose(f);
    }
}

void shader_first_visit(const char* kind, u64 hash, u64 hash2, u64 key) {
    u64 k = key ^ ((u64)(u8)(kind[0] ? kind[1] : 0) << 56);
    if (!k) k = 1;
    {
        std::lock_guard<std::mutex> lock(g_visit_lock);
        if (!hs_add(&g_visit_seen, k, 1024)) return;
    }
    int n = ++g_visit_n;
    if (hash2)
        rt_log(LOG_AREA "first visit %d: %s %016llx %016llx\n", n, kind, (unsigned long long)hash,
               (unsigned long long)hash2);
    else
        rt_log(LOG_AREA "first visit %d: %s %016llx\n", n, kind, (unsigned long long)hash);
}

namespace {

u32 word_at(const u8* code, u32 byte) {
    u32 w;
    memcpy(&w, code + byte, 4);
    return w;
}

// The four sampled words of a code region of size bytes (size above 3).
void sample_words(const u8* code, u32 size, u32 out[4]) {
    out[0] = word_at(code, size < 132 ? 0 : 128);
    out[1] = word_at(code, size / 12 * 4);
    out[2] = word_at(code, 2 * (size / 12) * 4);
    out[3] = word_at(code, (size / 4 - 1) * 4);
}

u32 g_fp_epoch = 1;

// Once per epoch: the code's pages were not written since the last look, or its whole hash is
// still the one taken. The hash (a few microseconds for a large program) runs only when the page
// watch saw a write or cannot watch the code.
bool unchanged_whole(ProgramFingerprint* fp, const u8* code) {
    if (fp->epoch == g_fp_epoch) return true;
    fp->epoch = g_fp_epoch;
    u32 stamp = 0;
    int written = pages_written((u64)(uintptr_t)code, fp->size, fp->watch, &stamp, false);
    if (written == 0) {
        fp->watch = stamp;
        return true;
    }
    if (shader_code_hash(code, fp->size) != fp->hash) return false;
    if (written > 0) fp->watch = stamp;
    return true;
}

}  // namespace

void shader_fp_new_epoch() { g_fp_epoch++; }

void shader_fp_check(ProgramFingerprint* fp, const void* stage, const char* name) {
    if (fp->state == 2) return;
    StageCode sc = shader_stage_code(stage);
    u32 total = sc.size ? sc.size + sc.size2 : 0;
    const u8* code = sc.code;
    if (fp->state == 0) {
        if (!code || total <= 3) {
            fp->state = 2;
            return;
        }
        // The watch's stamp first: a write while the hash runs is then seen at the next look.
        pages_written((u64)(uintptr_t)code, total, 0, &fp->watch, false);
        fp->hash = shader_code_hash(code, total);
        fp->size = total;
        sample_words(code, total, fp->words);
        fp->epoch = g_fp_epoch;
        fp->state = 1;
        return;
    }
    u32 now[4] = {};
    if (code && total > 3) sample_words(code, total, now);
    if (total == fp->size && code && memcmp(now, fp->words, sizeof now) == 0 && unchanged_whole(fp, code)) return;
    fp->state = 2;
    if (g_fp_logged.fetch_add(1) < 16) {
        u64 hash = code && total ? shader_code_hash(code, total) : 0;
        rt_log(LOG_AREA "stale program: code %llx was %016llx now %016llx (stage %s, %#x -> %#x bytes)\n",
               (unsigned long long)(uintptr_t)code, (unsigned long long)fp->hash, (unsigned long long)hash, name,
               fp->size, total);
    }
}
