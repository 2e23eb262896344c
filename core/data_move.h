// Choosing another data folder and moving the data there.
//
// A move hard-links (or, across file systems, copies) every data-folder entry into the target,
// compares the copy with the source byte for byte, switches the pointer file and removes the old
// copy. Marker files record each step, so a move cut off anywhere is rolled back or completed at
// the next start (finish_moves).
#pragma once
#include <cstddef>

#include "core/data_root.h"
#include "plat/types.h"

// What choosing a folder would mean, for the launcher to show.
struct DataTarget {
    char path[1104];    // the folder the data would live in
    u64 move_bytes;     // size of the current data folder's entries
    u64 need_bytes;     // free space the target's volume must have for a move
    u64 free_bytes;     // free space on the chosen folder's volume (0 when unknown)
    bool has_data;      // the target already holds this program's data
    char message[167];  // empty when the folder can be used, else why not
};

void rt_data_target(const char* chosen, DataTarget* target);
// Makes a folder that already holds data (or a fresh one) the data folder from the next start.
bool rt_data_use(const char* folder, char* message, size_t size);
// Moves the data; runs on a launcher thread and may take minutes. On failure everything is as
// before and the message says why.
bool rt_data_move(const char* folder, MoveProgress progress, char* message, size_t size);
void rt_data_move_cancel();
// Runs the program again from its start folder; returns only when that cannot be done.
void rt_paths_restart();

constexpr size_t MOVE_CHUNK = 1u << 20;

struct MoveJob {
    MoveProgress progress;
    u64 done;   // bytes processed in the current phase
    u64 total;  // bytes of all entries at the start
    int phase;  // 0 copy, 1 verify
    char* message;
    size_t message_size;
    unsigned char* buf_a;
    unsigned char* buf_b;
};

bool prepare_target(const char* folder, char* message, size_t size);
bool point_to(const char* folder);
// Writes "text\n" through a temporary file that is flushed and renamed over path.
bool write_line(const char* path, const char* text);
bool has_own_data(const char* folder);
bool usable_dir(const char* folder);
u64 entries_size(const char* folder);
bool copy_tree(MoveJob* job, const char* src, const char* dst);
bool check_tree(MoveJob* job, const char* src, const char* dst);
bool same_bytes(MoveJob* job, const char* a, const char* b);
void move_fail(MoveJob* job, const char* what, const char* path);
