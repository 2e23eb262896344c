// The title screen's background picture: one frame of the game's title movie.
#pragma once
#include <vector>

#include "plat/types.h"

struct LauncherPicture {
    std::vector<u8> rgba;  // w x h pixels, rows of w x 4 bytes
    int w = 0, h = 0;
};

// Seconds into the title movie of the frame shown.
constexpr double LAUNCHER_TITLE_SECONDS = 6.0;

// Decodes the first frame at or after `seconds` of the WebM movie at path into RGBA. Only the WebM
// demuxer reads the file and only a WebM video codec decodes it; false (out untouched) when the file
// is missing, not such a movie, damaged, or has no frame at or after that time.
bool launcher_movie_frame(const char* path, double seconds, LauncherPicture* out);
