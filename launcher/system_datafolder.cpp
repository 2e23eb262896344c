// The change of the data folder: the chosen folder examined, then use the data there, start fresh
// or move the data there on a worker thread; every way that succeeds restarts the program.
#include <stdlib.h>

#include <cstring>
#include <mutex>

#include "launcher/launcher_jobs.h"
#include "launcher/system_page.h"
#include "core/data_move.h"
#include "core/data_root.h"
#include "plat/log.h"
#include "core/settings.h"

// Runs the data folder change as a small state machine in g_df. df_take_pick examines a picked
// folder and opens the choice; df_use switches at once, while df_move starts a worker that reports
// through atomics, which df_moving_frame polls. Success ends in a restart, and DF_MESSAGE shows
// what went wrong.
#define LOG_AREA "[launcher] "

std::string g_df_pick;  // under g_lock
bool g_files_deleted = false;
bool g_df_auto_move = false, g_df_auto_fresh = false;
// g_df_result is 0 while the move runs, 1 on success and -1 on failure or cancel.
std::atomic<int> g_df_result{0}, g_df_step{0};
std::atomic<float> g_df_frac{0.0f};

namespace {

constexpr size_t DF_ERR_SIZE = 600;
constexpr const char* k_restart_failed = "Couldn't restart ZORV Vuvavu. Start it again to use the new folder.";

int g_df = DF_CLOSED;
DataTarget g_df_t{};
std::string g_df_cloud;
char g_df_err[DF_ERR_SIZE] = "";
bool g_df_cancelling = false;
void (*g_df_restart)() = rt_paths_restart;

// The restarted program must not pick the folder again.
void restart_into_new_folder() {
    setenv("YQVUZURA_LAUNCHER_DATA_PICK", "", 1);
    g_df_restart();
    // Reached only if the restart call returns, so the text is for a restart that failed.
    snprintf(g_df_err, sizeof g_df_err, "%s", k_restart_failed);
}

}  // namespace

void df_set_restart(void (*restart)()) { g_df_restart = restart ? restart : rt_paths_restart; }

// The tests exclude one another in order: a message blocks everything, existing data beats moving,
// and only then does room count. With 3 GB free and 5 GB needed, low_room is set; exactly enough
// room allows the move.
DfChoice df_choice(const DataTarget& t) {
    DfChoice c{};
    c.message = t.message[0] != 0;
    c.use_it = !c.message && t.has_data;
    c.low_room = !c.message && !c.use_it && t.free_bytes < t.need_bytes;
    c.move_ok = !c.message && !c.use_it && !c.low_room;
    return c;
}

int df_state() { return g_df; }
const DataTarget& df_target() { return g_df_t; }
const std::string& df_cloud() { return g_df_cloud; }
const char* df_error() { return g_df_err; }

bool df_take_pick() {
    std::string pick;
    bool busy;
    {
        std::lock_guard<std::mutex> g(g_lock);
        // The swap empties the pick even when it is refused below, so a pick made while busy or
        // with the dialog open is dropped.
        pick.swap(g_df_pick);
        busy = g_busy;
    }
    if (pick.empty() || g_df != DF_CLOSED || busy) return false;
    rt_data_target(pick.c_str(), &g_df_t);
    g_df_cloud = g_df_t.message[0] ? "" : cloud_synced_name(g_df_t.path);
    g_df_err[0] = 0;
    g_df = DF_CHOOSE;
    return true;
}

void df_use() {
    stop_bg_prep();
    settings_save();
    if (rt_data_use(g_df_t.path, g_df_err, sizeof g_df_err)) restart_into_new_folder();
    g_df = DF_MESSAGE;
}

void df_move() {
    stop_bg_prep();
    settings_save();
    g_df = DF_MOVING;
    // Reset before the thread starts, or a quick worker's result could be overwritten.
    g_df_step.store(0);
    g_df_frac.store(0.0f);
    g_df_result.store(0);
    g_df_cancelling = false;
    if (!thread_start_detached(df_move_thread, nullptr)) {
        snprintf(g_df_err, sizeof g_df_err, "Couldn't start the move.");
        g_df = DF_MESSAGE;
    }
}

void df_moving_frame(bool cancel) {
    int result = g_df_result.load();
    if (result == 0) {
        // Cancel is sent once, and only up to step 1. The state stays DF_MOVING until the worker
        // reports.
        if (cancel && !g_df_cancelling && g_df_step.load() <= 1) {
            g_df_cancelling = true;
            rt_data_move_cancel();
        }
        return;
    }
    if (result == 1) {
        restart_into_new_folder();
        g_df = DF_MESSAGE;
    } else if (g_df_cancelling) {
        g_df = DF_CLOSED;  // the user asked for it: no message
    } else {
        g_df = DF_MESSAGE;
    }
    g_df_cancelling = false;
}

void df_close() { g_df = DF_CLOSED; }

bool df_cancelling() { return g_df_cancelling; }

void df_progress(int phase, double fraction) {
    g_df_step.store(phase);
    g_df_frac.store((float)fraction);
}

void* df_move_thread(void*) {
    bool ok = rt_data_move(g_df_t.path, df_progress, g_df_err, sizeof g_df_err);
    // Stored last: it tells the polling side that g_df_err is complete.
    g_df_result.store(ok ? 1 : -1);
    return nullptr;
}
