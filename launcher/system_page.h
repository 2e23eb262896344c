// The launcher's System page: game files, storage, game fonts, the cloud-folder notice and the
// change of the data folder; the status texts as the user sees them; the folder and file window
// callbacks.
//
// Drawn on the launcher's thread. The window callbacks may run on another thread and touch only
// texts under g_lock; the cloud count and the data move run on detached threads and publish
// through atomics.
#pragma once
#include <atomic>
#include <string>
#include <vector>

#include "core/data_move.h"
#include "plat/types.h"

// ---- Rows ---------------------------------------------------------------------------------------

void prelaunch_tab(float scale);
void storage_rows(bool busy);
// The Data folder row can be used: the data folder is not fixed and no job runs.
bool storage_row_enabled(const char* fixed_reason, bool busy);

// ---- Status texts -------------------------------------------------------------------------------

std::string shown(const std::string& status);
const char* status_hint(const std::string& status);

// ---- Window callbacks (SDL_DialogFileCallback) ------------------------------------------------------

void picked(void* user, const char* const* list, int filter);
void picked_data(void* user, const char* const* list, int filter);
void picked_fonts(void* user, const char* const* list, int filter);
std::string picker_hint(const char* what);

// ---- Game fonts ---------------------------------------------------------------------------------

constexpr int FONT_NAME_COUNT = 14;
// A font file larger than this is not a console font: it is not read.
constexpr u64 FONT_FILE_MAX = 64ull << 20;
extern const char* const FONT_STD[4];
extern const char* const FONT_LANG[8];
extern const char* const FONT_EXT[2];

bool have_font(const char* const* names, int count);
// Copies the chosen files into "fonts" under their lower-case names; the result message.
std::string font_import(const std::vector<std::string>& paths);
// Takes the window's picks and error under g_lock and imports them; the message for the row.
void font_import_frame();
std::string font_remove_all();
const std::string& font_message();

// ---- Cloud notice -------------------------------------------------------------------------------

// The cloud service syncing path: YQVUZURA_TEST_ONEDRIVE when set (non-zero: "OneDrive", "0":
// none), else the platform's check. Empty when not synced.
std::string cloud_synced_name(const char* path);
int onedrive_notice(float scale, float width, bool whole);
// Starts a new count when the key changed since the last; the key for the whole data folder is
// empty, for game files not chosen yet "\x01".
void onedrive_count_request(const std::string& key);
std::string onedrive_key(bool whole);
// The size the notice names for a key, in GB.
double onedrive_size_for(const std::string& key);
// Stores gb when generation is still the newest count's.
void onedrive_publish(u32 generation, double gb);
double onedrive_gb();  // -1 before the first count finished
void* onedrive_size_thread(void* arg);

// ---- Data folder change ---------------------------------------------------------------------------

enum DfState { DF_CLOSED = 0, DF_CHOOSE = 1, DF_MOVING = 2, DF_MESSAGE = 3 };

extern bool g_files_deleted;
extern bool g_df_auto_move, g_df_auto_fresh;
extern std::atomic<int> g_df_result, g_df_step;
extern std::atomic<float> g_df_frac;

// State 1's choice for a target.
struct DfChoice {
    bool message;   // the folder cannot be used: its message and OK
    bool use_it;    // it already holds the data: Use it / Cancel
    bool move_ok;   // Move is enabled (enough free space)
    bool low_room;  // the not-enough-space line shows
};
DfChoice df_choice(const DataTarget& t);

int df_state();
const DataTarget& df_target();
const std::string& df_cloud();
const char* df_error();
// Takes the window's pick; opens state 1 for it unless a job runs or the popup is open (the pick is
// dropped). True when the popup opened.
bool df_take_pick();
// Use it / Start fresh, and Move. Each ends in a restart or in state 3 (or 2 for a started move).
void df_use();
void df_move();
// The moving state's step for this frame: cancel asks the move to stop.
void df_moving_frame(bool cancel);
void df_close();
bool df_cancelling();
void* df_move_thread(void*);
void df_progress(int phase, double fraction);
// Test seam: the restart into the new data folder (null: rt_paths_restart).
void df_set_restart(void (*restart)());
// The popup, every launcher frame after the screens.
void data_folder_popup();

// The iOS page's System rows and the folder reveal (the iOS export page's module).
void ios_export_prelaunch(bool busy);
void reveal_folder(const char* path);
