// The update check: the newest published release that ranks above this build, and the labels of
// build and release tags.
//
// The check runs once per process on a detached thread; the launcher copies the published tag
// every frame (update_tag).
#pragma once
#include <cstddef>
#include <string>

#include "plat/types.h"

// The releases list of the project's repository on the code-hosting service, and the address of a
// release's page (the tag follows it).
constexpr const char* UPDATE_RELEASES_URL = "https://api.github.com/repos/zorv-vuvavu/zorvrecomp/releases?per_page=100";
constexpr const char* UPDATE_RELEASE_PAGE = "https://github.com/zorv-vuvavu/zorvrecomp/releases/tag/";
// Reading the answer stops once it holds more than this many bytes.
constexpr size_t UPDATE_ANSWER_CAP = 8388607;
constexpr size_t UPDATE_READ_PIECE = 8192;
// Longer tags are none of the known forms.
constexpr size_t UPDATE_TAG_MAX = 64;

// Higher is newer; -1 for a tag of none of the known forms, or with a byte other than letters,
// digits, ".", "_" and "-".
i64 tag_rank(const std::string& tag);
// The user-facing label; with_word puts "Version " before plain version numbers.
std::string tag_label(const std::string& tag, bool with_word);
// The tag of the best release in an answer that ranks above best_rank (the first of equals), or
// empty. Nothing but the tag_name values is read.
std::string update_best_tag(const char* text, size_t size, i64 best_rank);
// The stand-in answer for YQVUZURA_UPDATE_TAGS's comma-separated list.
std::string update_answer_from_tags(const std::string& list);

void* update_thread(void*);
// Starts the check on its first call in the process unless YQVUZURA_NO_UPDATE_CHECK is present.
void update_check_start();
// The published tag; empty while none is known.
std::string update_tag();
