// The launcher's iOS page: the user picks an iOS kit and a game-files folder, chooses where to save
// the ".ipa", and the export runs on a detached worker while the launcher's busy overlay shows it.
// The page knows the launcher only through the host table the shell hands over once; it also
// provides the System page's entry row and the folder reveal both use.
//
// Threads: drawing on the launcher's UI thread; the file dialogs answer on their own thread; the
// worker runs beside them. The page's texts and the host's busy flag are touched only under the
// host's lock.
#pragma once
#include <cstddef>
#include <string>

struct SDL_Window;

// Filled once by the launcher shell, in this order.
struct IosExportHost {
    void (*lock)();                                                 // the launcher's status lock
    void (*unlock)();
    bool* busy;                                                     // read and written under the lock
    void (*set_status)(const char* title, bool failed, const char* hint);
    void (*begin)();                                                // readies the launcher for a build job
    void (*progress)(double fraction, const char* text);
    bool (*cancelled)();
    void (*end)();                                                  // the build's progress is over
    void (*reveal)(const char* path);                               // reveal_folder
    const std::string* root;                                        // the game root
};

void ios_export_ui_init(const IosExportHost* host);
// The page's rows: files_ready when the game root's files are set up and no job runs, busy while a
// job runs; window parents the dialogs.
void ios_export_rows(bool files_ready, bool busy, SDL_Window* window);
// The System page's "Vuvavu for iOS..." row, and "Show in Explorer" once an app was exported.
void ios_export_prelaunch(bool busy);
// True once after "Vuvavu for iOS..." was activated.
bool ios_export_page_requested();

// The dialogs' answers (SDL's file-dialog callback); a null or empty list changes nothing.
void picked_kit(void* userdata, const char* const* list, int filter);
void picked_src(void* userdata, const char* const* list, int filter);
void picked_save(void* userdata, const char* const* list, int filter);
void export_thread();

// The part before the last "/" or "\", the whole path when there is none.
std::string folder_of(const std::string& path);
// Shows a folder in the system's file browser (a relative path lies in the data folder).
void reveal_folder(const char* path);

// ---- Decisions (no effects) ----------------------------------------------------------------------

// The export row's state: why it is disabled (IOS_ROW_READY when it is not), apart from busy.
enum IosRowNote { IOS_ROW_READY, IOS_ROW_NO_KIT, IOS_ROW_KIT_UNUSABLE, IOS_ROW_NO_FOLDER };
IosRowNote ios_export_row_note(bool has_kit, bool kit_usable, bool has_src, bool files_ready);
// The chosen save name with ".ipa" appended unless it already ends with exactly ".ipa".
std::string ios_save_path(const char* picked);
// The "file://" URL of a folder; a relative path is taken in data_root.
std::string ios_reveal_url(const char* path, const char* data_root);

// Tests only: the file dialogs the page opens (null: SDL's). Each takes the answer callback, the
// filter pattern (null for the folder dialog) and the default location (may be null).
using IosDialogFn = void (*)(void (*answer)(void*, const char* const*, int), const char* pattern,
                             const char* location);
struct IosDialogs {
    IosDialogFn open_file, open_folder, save_file;
};
void ios_export_set_dialogs(const IosDialogs* dialogs);
// Tests only: the kit availability check the page runs (null: iosexport_available).
using IosAvailableFn = bool (*)(const char* path, char* msg, size_t size);
void ios_export_set_available_check(IosAvailableFn fn);
