// The data folder and the program's resource files.
//
// Every piece of user data (settings, saves, fonts, caches, game files and the game library built
// from them) lives in one folder. rt_paths_init chooses it once at start, proves it writable, makes
// it the working directory and completes a data-folder move that an earlier run left unfinished, so
// the rest of the program opens its files by relative paths.
#pragma once
#include <cstddef>

#include "plat/types.h"

// Everything a data-folder move carries, in the order it is carried. "seeds" is written only by a
// sibling program that shares this layout; this program moves and removes it with the rest.
constexpr int DATA_ENTRY_COUNT = 8;
extern const char* const DATA_ENTRIES[DATA_ENTRY_COUNT];

// The only entries of the data folder's "extracted" that the program itself ever deletes.
constexpr int GAME_FILE_COUNT = 13;
extern const char* const GAME_FILE_NAMES[GAME_FILE_COUNT];

constexpr size_t PATHS_SIZE = 1024;    // the process-wide folder paths
constexpr size_t RESOLVE_SIZE = 1100;  // the output of resolve()

// Marker files of a data-folder move; each holds one folder path on its first line.
#define MARK_INCOMPLETE ".yqsrecomp_incomplete"  // in a target while its copy is unfinished
#define MARK_MOVE_TO ".yqsrecomp_move_to"        // in the source while a move runs
#define MARK_MOVE_FROM ".yqsrecomp_move_from"    // in the target once the copy is verified
#define POINTER_FILE "data_root.txt"             // in the home folder: where the data folder is

// Chooses, creates and enters the data folder; ends the process with exit code 1 when no usable
// one exists. Called once by main right after the session log.
void rt_paths_init();
const char* rt_data_root();
const char* rt_data_home();
// The working folder the process was started in ("" when it could not be read).
const char* rt_start_dir();
bool rt_dev_mode();
// Why the data folder cannot be moved, or null when it can.
const char* rt_data_root_fixed();
// The folder a start would choose, without creating or checking anything. False when a source
// checkout would be used or the path does not fit.
bool rt_data_root_early(char* buf, size_t size);

// Finds a program resource: beside the program, in "../Resources", then the source-tree form under
// the start folder and under the program folder's parent. Either name may be null.
bool rt_resource(const char* name, const char* devpath, char* buf, size_t size);

// Removal of game files the program made itself; refuses anything outside "<data>/extracted".
bool rt_remove_game_file(const char* dir, const char* name);
bool rt_remove_game_files(const char* dir);
u64 rt_tree_size(const char* path);
u64 rt_game_files_size(const char* dir);

// Path helpers shared with the data-folder move. Folders are compared byte for byte: Linux file
// systems are case-sensitive, so "Data" and "data" are different folders.
bool resolve(const char* path, char out[RESOLVE_SIZE]);
bool within(const char* path, const char* folder);
bool overlap(const char* a, const char* b);
bool same_dir(const char* a, const char* b);
bool writable(const char* folder);
// Folders no marker and no move may ever clean out: "/" and the user's home directory.
bool protected_dir(const char* path);
void remove_partial(const char* folder);
// Progress of a move: phase 0 copy, 1 verify, 2 removal of the old copy; fraction 0..1.
using MoveProgress = void (*)(int phase, double fraction);
void finish_moves(const char* root, MoveProgress progress);

// Creates a folder and every missing parent; errors are left to the caller's later checks.
void make_dirs(const char* path);
// Reads the first line of a small text file (up to CR or LF, at most 1023 bytes).
bool read_first_line(const char* path, char* out, size_t size);

// Test seam: called with a short name at every point where a move changes what is on disk, so a
// test can stop the process at each of them in turn. Null (the default) costs one load per step.
using PathsStepHook = void (*)(const char* step);
void rt_paths_set_step_hook(PathsStepHook hook);
void paths_step(const char* step);

struct SDL_Window;
// Sets "icon.png" (a program resource) as the window's icon; nothing when it is missing or not a
// readable PNG of at most 1024 x 1024 pixels.
void rt_window_icon(SDL_Window* window);
// Reads a PNG file as 8-bit RGBA rows; *pixels is malloc'ed. False when missing, damaged or too big.
bool rt_icon_load_rgba(const char* path, int* w, int* h, unsigned char** pixels);
