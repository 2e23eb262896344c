// Start-up: the command line, the "[info]" line and the start-screen decision.
#pragma once
#include <cstddef>
#include <string>

#include "plat/plat.h"
#include "core/version.h"

struct BootArgs {
    bool play = false;          // skip the start screen
    bool no_launcher = false;   // never show the start screen (exit 3 where it would be shown)
    bool export_ios = false;    // "--build-ios" was given
    std::string kit;            // the "--build-ios" kit path, "" when none followed
    std::string root = "extracted";  // the game-files folder
};

// The launcher flags from the environment, then the argument walk (argv[0] is skipped).
BootArgs boot_parse_args(int argc, const char* const* argv);

// "[info] ZORV Vuvavu ..." with its core and memory texts, ending with a line break.
void boot_info_line(char* out, size_t size, const SystemInfo& si);
