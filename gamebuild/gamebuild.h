// The game-code build: turns the game's three program modules into the native game library.
//
// One generator per module translates it into chunked C sources, every chunk is compiled as soon
// as its generator reports it (up to 64 compilers at once), the objects are linked and the build
// cache installs the library with its id. Work an earlier build did is reused through the cache;
// a cancelled build keeps its finished work for a later Resume.
#pragma once
#include <cstddef>

#include "plat/types.h"

struct ZipReader;

struct GamebuildJob {
    void (*progress)(double fraction, const char* text);  // optional; fraction 0..1
    i32 jobs;                                            // parallel compiles, clamped to 1..64
    bool (*cancelled)();                                 // optional; true = stop
    i32 target;                                          // 0 host library, 1 iOS library
    ZipReader* kit;                                      // the opened iOS kit for target 1; not owned
};

// 1 when the library was built and installed, else 0 with the reason in msg. One build at a time.
extern "C" int gamebuild_run(const char* game_dir, const GamebuildJob* job, char* msg, size_t size);
// 1 when a generator of the last build was stopped by a security check (it aborted).
extern "C" int gamebuild_cfg_stopped();
