// Test movies: one solid colour per second, encoded with VP8.
#pragma once
#include <string>

#include "plat/types.h"

// Writes `seconds` seconds of one colour per second (colour i = movie_colour(i)) at fps frames a
// second, a key frame at each second's start, with the named muxer ("webm", "nut", ...). False
// when FFmpeg cannot make it.
bool movie_make(const std::string& path, const char* muxer, int seconds, int fps = 4, int w = 64, int h = 48);
// Eight well-apart colours (0xRRGGBB), by second.
u32 movie_colour(int second);
