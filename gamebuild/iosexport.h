// The iOS export: the user's game files into an unsigned iOS app package (".ipa").
//
// An iOS kit (".yqskit", a zip) supplies the app without game code under "Payload/", the iOS
// headers, a linker for this machine and the system stub library. The game code is built for
// arm64 iOS by the build driver into the data folder's "cache/ios-build" and added to the kit's app
// as its framework. One export runs at a time (the launcher's busy flag, or the command line).
#pragma once
#include <cstddef>

#include "plat/types.h"

struct ZipReader;

struct IosExportJob {
    void (*progress)(double fraction, const char* text);  // optional; fraction 0..1
    bool (*cancelled)();                                 // optional; true = stop
    i32 jobs;                                            // parallel compiles
    const char* kit;                                     // the ".yqskit" file
    const char* output;                                  // the ".ipa" to write
};

// The kit's structural check: the open kit, or null with the user's message.
ZipReader* gamebuild_ios_kit_open(const char* path, char* msg, size_t size);
// The structural check and the kit's release ("version.txt" against this program's version).
ZipReader* kit_open(const char* path, char* msg, size_t size);
// Whether the kit at path can be used, with the reason when it cannot.
bool iosexport_available(const char* path, char* msg, size_t size);

// 1 with the ".ipa" written (an older one replaced in one rename), else 0 with the user's message.
int iosexport_run(const char* game_dir, const IosExportJob* job, char* msg, size_t size);
// The package step of iosexport_run: the kit's "Payload/" entries copied as they are stored, then
// the built library of build_dir (deflated) and its id (stored), written as "<output>.tmp" and
// renamed over the output. t0 (plat_now_ns) is the export's start, for the log line.
bool iosexport_write_ipa(const IosExportJob* job, ZipReader* kit, const char* build_dir, u64 t0, char* msg,
                         size_t size);
// The command-line form ("--build-ios"): output to YQVUZURA_IOS_OUT or the default path, progress
// on the console. True when the ".ipa" was written.
bool iosexport_run_cli(const char* kit, const char* game_dir);

// "ZORV Vuvavu-<version>-iOS.ipa" in the user's download folder.
void iosexport_default_path(char* buf, size_t size);
// The game folder of the iOS build: the data folder's "cache/ios-build"; false when it does not fit.
bool iosexport_build_dir(char* buf, size_t size);

// Command-line output: every line also goes to the session log; on an interactive console an
// in-place line is rewritten, padded over what a longer earlier one left.
void cli_say(bool in_place, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// "[gamebuild] %3d%% <text>" in place, once per whole percent.
void cli_progress(double fraction, const char* text);
