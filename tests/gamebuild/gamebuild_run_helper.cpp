// Runs one game-code build of the game folder argv[1] with 4 compiles at a time and ends with 0 when
// it succeeded. A separate program, so a test can kill a whole build process without forking its
// own multi-threaded process.
#include <cstdio>

#include "gamebuild/gamebuild.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <game folder>\n", argv[0]);
        return 2;
    }
    GamebuildJob job{nullptr, 4, nullptr, 0, nullptr};
    char msg[512] = "";
    int ok = gamebuild_run(argv[1], &job, msg, sizeof msg);
    if (!ok) fprintf(stderr, "%s\n", msg);
    return ok ? 0 : 1;
}
