// Showing a folder in the system's file browser: the file URL of a folder and the call that opens it.
#pragma once
#include <cstddef>

// The "file://" URL of a folder. A relative path (empty, or not starting with "/", "\" or a drive
// letter and ":") is taken inside root. Backslashes become slashes; "%", "#" and blanks are
// escaped, every other byte is kept. False, with out empty, when the URL does not fit.
bool rt_folder_url(const char* root, const char* path, char* out, size_t size);

// Opens the folder (relative paths inside the data folder) in the file browser. False, logged,
// when the URL does not fit or the system has no opener (a headless machine); nothing else happens.
bool rt_reveal_folder(const char* path);

// Tests only: the function that opens a URL in place of the system's (null: the system's again).
void rt_set_url_opener(bool (*open)(const char* url));
