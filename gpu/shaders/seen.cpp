// The seen list: pipeline keys met in play that the built-in list lacks, appended in 1 s batches
// by a writer thread to "cache/shader_seen.txt" for the next preparation.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/data_root.h"
#include "plat/log.h"
#include "gpu/pipelines/quit.h"
#include "gpu/shaders/prep.h"

// Collects formatted shader records during play and appends the new ones to a file from one
// background thread. shader_seen_note drops repeats and queues lines under q_lock; the writer
// wakes, lets a batch gather, and write_batch filters it against the shipped list and the file's
// own records under f_lock. Where locks nest, f_lock is taken before q_lock or shipped_lock.
// shader_seen_quit stops and joins the writer, then writes what is still queued.
#define LOG_AREA "[shader] "

const char* const SHADER_SEEN_PATH = "cache/shader_seen.txt";

namespace {

constexpr int SEEN_MAX_LINES = 20000;
constexpr size_t REC_LINE = 2048;
constexpr auto BATCH_WINDOW = std::chrono::seconds(1);

// -1 until the environment is read, then 0 for off or 1 for on.
int g_seen_on = -1;

// Guards q_seen, q_tab and q_stop. It is not held during file work, so noting a record does not
// wait for the disk.
std::mutex q_lock;
std::condition_variable q_cond;
HashSet q_seen;
std::vector<std::string> q_tab;
bool q_stop;
std::thread& g_writer = *new std::thread;  // never destroyed: joined by shader_seen_quit

std::mutex shipped_lock;  // around the first fill only; the set is read-only afterwards
std::atomic<bool> shipped_loaded;
HashSet shipped;

// Guards the list file together with known, known_loaded, file_n and game_id.
std::mutex f_lock;
HashSet known;
bool known_loaded;
int file_n;
u64 game_id;

// FNV-1a of a line without its trailing spaces and CRs.
u64 line_hash(const char* line, size_t n) {
    while (n && (line[n - 1] == ' ' || line[n - 1] == '\r')) n--;
    return shader_code_hash(line, n);
}

// Adds every record line of text to set; returns how many were new.
int each_record(const std::string& text, HashSet* set) {
    int added = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const char* line = text.c_str() + at;
        size_t n = end - at;
        while (n && (line[n - 1] == ' ' || line[n - 1] == '\r')) n--;
        // Only lines starting with C or G are records, so the "#" header and blank lines are
        // passed over. Duplicates add 0 to the count.
        if (n && (line[0] == 'C' || line[0] == 'G')) added += hs_add(set, line_hash(line, n));
        at = end + 1;
    }
    return added;
}

// The acquire load pairs with the release store, so a thread that sees true without the lock also
// sees the filled set.
void shipped_load_once() {
    if (shipped_loaded.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(shipped_lock);
    if (shipped_loaded.load()) return;
    each_record(shader_prep_shipped_list(), &shipped);
    shipped_loaded.store(true, std::memory_order_release);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_all(const char* path) {
    std::string s;
    FILE* f = fopen(path, "rb");
    if (!f) return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// Caller holds f_lock.
void load_known() {
    known_loaded = true;
    shipped_load_once();
    // Shipped hashes go in before the file is read, so file_n counts only distinct records that
    // the shipped list lacks. A zero slot in the table is empty.
    for (size_t i = 0; i < shipped.cap; i++)
        if (shipped.tab[i]) hs_add(&known, shipped.tab[i]);
    file_n = each_record(read_all(SHADER_SEEN_PATH), &known);
}

// Caller holds f_lock.
void write_batch() {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(q_lock);
        // Empties the queue in one swap and lets go of q_lock before the slow part.
        lines.swap(q_tab);
    }
    if (lines.empty()) return;
    if (!known_loaded) load_known();
    FILE* f = nullptr;
    for (const std::string& line : lines) {
        u64 h = line_hash(line.c_str(), line.size());
        // Lines that are already known, or that come after the file is full, are dropped for good,
        // since the queue has been emptied.
        if (file_n >= SEEN_MAX_LINES || hs_has(&known, h)) continue;
        if (!f) {
            make_dirs("cache");
            f = fopen(SHADER_SEEN_PATH, "ab");
            if (!f) continue;
            if (ftell(f) == 0 && game_id) fprintf(f, "# shader_seen game %016llx\n", (unsigned long long)game_id);
        }
        if (fprintf(f, "%s\n", line.c_str()) < 0) continue;
        // Marked as known only after the write call succeeded.
        hs_add(&known, h);
        if (++file_n == SEEN_MAX_LINES) rt_log(LOG_AREA "seen list full (%d records)\n", SEEN_MAX_LINES);
    }
    if (f) fclose(f);
}

void writer() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(q_lock);
            q_cond.wait(lock, [] { return !q_tab.empty() || q_stop; });
            // Leaves without writing; shader_seen_quit flushes the queue after the join.
            if (q_stop) return;
            // The batch window; a quit cuts it short and writes what came.
            q_cond.wait_for(lock, BATCH_WINDOW, [] { return q_stop; });
        }
        // q_lock is released by now. Holding it here would reverse the order used by write_batch
        // and could deadlock.
        std::lock_guard<std::mutex> lock(f_lock);
        write_batch();
    }
}

void at_exit() { shader_seen_quit(); }

}  // namespace

// Unset or empty means on; otherwise atoi decides, so "0" and plain words turn it off. Threads
// racing here compute the same value, so relaxed access is enough.
bool shader_seen_on() {
    int v = __atomic_load_n(&g_seen_on, __ATOMIC_RELAXED);
    if (v < 0) {
        const char* s = getenv("YQVUZURA_SHADER_SEEN");
        v = !s || !*s ? 1 : atoi(s) != 0;
        __atomic_store_n(&g_seen_on, v, __ATOMIC_RELAXED);
    }
    return v != 0;
}

bool shader_seen_shipped(const char* line) {
    shipped_load_once();
    return hs_has(&shipped, line_hash(line, strlen(line)));
}

void shader_seen_note(const ShaderRec* rec) {
    if (!shader_seen_on() || !rec->vs || (rec->kind == 'G' && !rec->fs)) return;
    char line[REC_LINE];
    shader_rec_format(rec, line, sizeof line);
    // Asked before q_lock is taken, because the first call parses the whole shipped list. A
    // shipped line is still queued, only not logged; write_batch drops it.
    bool builtin = shader_seen_shipped(line);
    {
        std::lock_guard<std::mutex> lock(q_lock);
        if (!hs_add(&q_seen, line_hash(line, strlen(line))) || q_stop) return;
        if (!builtin) rt_log(LOG_AREA "record %s\n", line);
        q_tab.emplace_back(line);
        // The thread starts with the first queued record, and the exit handler is registered along
        // with it.
        if (!g_writer.joinable()) {
            g_writer = std::thread(writer);
            atexit(at_exit);
        }
    }
    q_cond.notify_one();
}

// Sets *id to 0 when the text does not begin with a readable header. The lock keeps a batch from
// being written during the read.
std::string shader_seen_read(u64* id) {
    std::lock_guard<std::mutex> lock(f_lock);
    std::string text = read_all(SHADER_SEEN_PATH);
    unsigned long long v = 0;
    *id = sscanf(text.c_str(), "# shader_seen game %16llx", &v) == 1 ? v : 0;
    return text;
}

// A null text only sets the game id; otherwise the file is replaced by a new header followed by
// the text.
void shader_seen_prep_done(u64 id, const std::string* text) {
    std::lock_guard<std::mutex> lock(f_lock);
    game_id = id;
    if (!text) return;
    char head[64];
    snprintf(head, sizeof head, "# shader_seen game %016llx\n", (unsigned long long)id);
    std::string all = head + *text;
    shader_cache_write(SHADER_SEEN_PATH, all.data(), all.size());
    if (known_loaded) {
        HashSet fresh;
        file_n = each_record(*text, &fresh);
        hs_clear(&fresh);
    }
}

void shader_seen_flush() {
    std::lock_guard<std::mutex> lock(f_lock);
    write_batch();
}

void shader_seen_quit() {
    {
        std::lock_guard<std::mutex> lock(q_lock);
        q_stop = true;
    }
    q_cond.notify_all();
    // A second call finds nothing to join. The ID test keeps the writer from waiting for itself.
    if (g_writer.joinable() && g_writer.get_id() != std::this_thread::get_id()) g_writer.join();
    shader_seen_flush();
}

void shader_seen_reset() {
    std::lock_guard<std::mutex> flock(f_lock);
    std::lock_guard<std::mutex> qlock(q_lock);
    hs_clear(&q_seen);
    hs_clear(&known);
    q_tab.clear();
    known_loaded = false;
    file_n = 0;
    game_id = 0;
    std::lock_guard<std::mutex> slock(shipped_lock);
    hs_clear(&shipped);
    shipped_loaded = false;
}
