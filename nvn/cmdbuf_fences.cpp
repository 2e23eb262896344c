// Where each recorded list keeps its fences. A list is submitted far more often than its fences
// change (a game records a list once and submits it every frame, and a list runs to tens of
// thousands of records), so the command buffer notes its FenceSync records as it writes them and
// the submit takes them from here instead of reading the whole list. A list this cannot vouch for
// (one that calls other lists, one still being recorded, one too long for the walk's record
// budget, or one whose memory no longer holds what was recorded) is walked as before.
#include <mutex>
#include <unordered_map>
#include <vector>

#include "guest/hle/hle.h"
#include "nvn/cmd_format.h"
#include "nvn/cmdbuf.h"
#include "nvn/seams.h"

namespace {

// Known lists beyond this many are forgotten at once; they are walked until recorded again.
constexpr size_t KNOWN_LISTS_MAX = 65536;

struct ListFences {
    std::vector<u64> fences;  // FenceSync records, in list order
    u64 end = 0;              // the END record
    u64 bytes = 0;            // command memory the recording took, continuation records included
    u64 block_from = 0;       // where the recording's part of the current block starts
    bool calls = false;       // the list calls other lists
};

struct Tables {
    std::mutex mu;
    std::unordered_map<const NvnCmdMemory*, ListFences> recording;
    std::unordered_map<u64, ListFences> lists;  // by the list's handle (its first record)
};
// Made before main, while only one thread runs, and never destroyed: game threads may record
// during exit.
Tables* const g_fence_tables = new Tables;
Tables& tables() { return *g_fence_tables; }

bool holds_op(u64 at, u32 op) { return at && nvn_guest_span_ok(at, NVN_CMD_BASE_SIZE) && nvn_cmd_op(reinterpret_cast<const u8*>(at)) == op; }

// The list still holds the records noted while it was recorded.
bool intact(u64 list, const ListFences& l) {
    if (!holds_op(list, NVN_OP_BARRIER) || !holds_op(l.end, NVN_OP_END)) return false;
    for (u64 f : l.fences)
        if (!holds_op(f, NVN_OP_FENCE_SYNC)) return false;
    return true;
}

void fences_reset() {
    Tables& t = tables();
    std::lock_guard<std::mutex> g(t.mu);
    t.recording.clear();
    t.lists.clear();
}

}  // namespace

void cmd_fences_begin(const NvnCmdMemory* m) {
    Tables& t = tables();
    std::lock_guard<std::mutex> g(t.mu);
    ListFences& l = t.recording[m];
    l = ListFences{};
    l.block_from = m->used - NVN_CMD_BASE_SIZE;
    // The memory is being written again: what an older list there held no longer holds.
    t.lists.erase(m->start);
}

void cmd_fences_note(const NvnCmdMemory* m, const u8* record) {
    if (!record) return;
    Tables& t = tables();
    std::lock_guard<std::mutex> g(t.mu);
    t.recording[m].fences.push_back(reinterpret_cast<u64>(record));
}

void cmd_fences_note_call(const NvnCmdMemory* m) {
    Tables& t = tables();
    std::lock_guard<std::mutex> g(t.mu);
    t.recording[m].calls = true;
}

void cmd_fences_next_block(const NvnCmdMemory* m) {
    Tables& t = tables();
    std::lock_guard<std::mutex> g(t.mu);
    ListFences& l = t.recording[m];
    l.bytes += m->used + NVN_CMD_BASE_SIZE - l.block_from;
    l.block_from = 0;
}

void cmd_fences_end(const NvnCmdMemory* m, const u8* end_record) {
    Tables& t = tables();
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.recording.find(m);
    if (it == t.recording.end()) return;
    ListFences l = std::move(it->second);
    t.recording.erase(it);
    l.end = reinterpret_cast<u64>(end_record);
    l.bytes += m->used - l.block_from;
    // Every record takes at least the base size: below this the walk's budget is never reached.
    if (l.calls || l.bytes / NVN_CMD_BASE_SIZE >= NVN_CMD_WALK_LIMIT) return;
    if (t.lists.size() >= KNOWN_LISTS_MAX) t.lists.clear();
    t.lists[m->start] = std::move(l);
}

bool nvn_cmd_known_fences(NvnCmdHandle list, NvnCmdVisit visit, void* user) {
    Tables& t = tables();
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.lists.find(reinterpret_cast<u64>(list));
    if (it == t.lists.end() || !intact(it->first, it->second)) return false;
    for (u64 f : it->second.fences)
        if (!visit(user, reinterpret_cast<const u8*>(f), 0)) break;
    return true;
}

RT_RESET(fences_reset, RESET_CMDBUF);
