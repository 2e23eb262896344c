// A small program the platform-layer tests start as a child: it sets up the platform layer the
// way the real program does and then carries out the commands on its command line, so session
// logs, re-execution and child processes can be checked from outside.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "plat/log.h"
#include "plat/plat.h"

namespace {

bool exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

ChildProcess* spawn_sh(const char* out, const char* cmd) {
    const char* args[] = {"sh", "-c", cmd, nullptr};
    return plat_spawn(args, out, false);
}

}  // namespace

int main(int argc, char** argv) {
    int i = 1;
    if (i < argc && !strcmp(argv[i], "--cli")) {
        plat_cli_begin();
        i++;
    }
    if (i < argc && !strcmp(argv[i], "--no-init"))
        i++;
    else
        plat_init();
    for (; i < argc; i++) {
        const char* cmd = argv[i];
        const char* arg = i + 1 < argc ? argv[i + 1] : "";
        if (!strcmp(cmd, "say")) {
            rt_log("%s\n", arg);
            i++;
        } else if (!strcmp(cmd, "out")) {
            printf("%s\n", arg);
            i++;
        } else if (!strcmp(cmd, "cli")) {
            char line[256];
            snprintf(line, sizeof line, "%s\n", arg);
            rt_log("cli %s: %d tty %d\n", arg, plat_cli_write(line, strlen(line)), plat_cli_tty());
            i++;
        } else if (!strcmp(cmd, "wait")) {
            for (int t = 0; t < 6000 && !exists(arg); t++) usleep(10000);
            i++;
        } else if (!strcmp(cmd, "touch")) {
            close(open(arg, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            i++;
        } else if (!strcmp(cmd, "exec")) {
            argv[i] = argv[0];
            plat_exec(argv + i);
            rt_log("exec failed\n");
            return 3;
        } else if (!strcmp(cmd, "reexec")) {
            if (!getenv("ZV_HELPER_REEXECED")) {
                setenv("ZV_HELPER_REEXECED", "1", 1);
                plat_exec(nullptr);
                rt_log("exec failed\n");
                return 3;
            }
            rt_log("re-executed\n");
        } else if (!strcmp(cmd, "spawn")) {
            if (!spawn_sh(arg, argv[i + 2])) return 4;
            i += 2;
        } else if (!strcmp(cmd, "spawn-thread")) {
            // The starting thread ends at once; the child must live on.
            ChildProcess* c = nullptr;
            std::thread([&] { c = spawn_sh(arg, argv[i + 2]); }).join();
            if (!c) return 4;
            i += 2;
        } else if (!strcmp(cmd, "terminate")) {
            plat_terminate();
        } else if (!strcmp(cmd, "die")) {
            raise(SIGKILL);
        } else if (!strcmp(cmd, "exit")) {
            exit(atoi(arg));
        } else {
            fprintf(stderr, "unknown command %s\n", cmd);
            return 2;
        }
    }
    return 0;
}
