// The movie player the game's movie library is replaced by: its value classes and global functions
// are HLE rows, its extractor and decoder objects get guest virtual tables of HLE stubs, and the
// work is done by FFmpeg (libavformat demuxes, libavcodec decodes).
#pragma once
#include "plat/types.h"

// Whether the game's opening movie is playing now (an opened extractor of it has not ended).
bool movie_opening_playing();
// After every game teardown: every tracked object's FFmpeg state goes, and the next boot builds new
// virtual tables (the HLE heap they lived in is reset too). No guest thread runs.
void movie_reset();

// The movie library and the recorder register what the floors below reach them through (the
// recorder's inputs and controls). Called once at start-up, before the window or any game thread.
void movies_install();
