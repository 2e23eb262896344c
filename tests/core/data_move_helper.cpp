// Test helper: one start of the program's data-folder logic, run as its own process.
//
//   init                 choose the data folder and print what was chosen
//   early                print rt_data_root_early's answer
//   resource NAME DEV    print rt_resource's answer ("-" for a null part)
//   move TARGET          choose the data folder, then move the data to TARGET
//
// ZV_TEST_KILL_AT=N kills the process with SIGKILL at the N-th on-disk step of a move; the number
// of steps taken is printed as "steps=" when the run ends normally. ZV_TEST_BOX="a,b,..." answers
// message boxes in turn (printing each text), -1 once the answers run out; with ZV_TEST_BOX_MKDIR
// set, a "Try again" first creates the folder the box names, as if a drive had been plugged in.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/data_move.h"
#include "core/data_root.h"
#include "plat/plat.h"

namespace {

long g_steps = 0;
long g_kill_at = 0;
std::string g_answers;

void step(const char*) {
    if (++g_steps == g_kill_at) kill(getpid(), SIGKILL);
}

int fake_box(int kind, const char* title, const char* text, const char* const* buttons, int n, int, int) {
    printf("box=%d|%s|%s|%d\n", kind, title, text, n);
    fflush(stdout);
    if (g_answers.empty()) return -1;
    size_t comma = g_answers.find(',');
    int answer = atoi(g_answers.substr(0, comma).c_str());
    g_answers = comma == std::string::npos ? "" : g_answers.substr(comma + 1);
    if (answer == 0 && getenv("ZV_TEST_BOX_MKDIR")) {
        const char* nl = strchr(text, '\n');
        std::string path = nl ? std::string(nl + 1, strcspn(nl + 1, "\n")) : "";
        if (!path.empty()) make_dirs(path.c_str());
    }
    return answer < n ? answer : -1;
}

void print_paths() {
    char cwd[4096];
    printf("root=%s\n", rt_data_root());
    printf("cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "");
    printf("home=%s\n", rt_data_home());
    printf("dev=%d\n", rt_dev_mode() ? 1 : 0);
    const char* fixed = rt_data_root_fixed();
    printf("fixed=%s\n", fixed ? fixed : "");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    if (const char* k = getenv("ZV_TEST_KILL_AT")) g_kill_at = atol(k);
    rt_paths_set_step_hook(step);
    if (const char* b = getenv("ZV_TEST_BOX")) {
        g_answers = b;
        plat_set_message_box_impl(fake_box);
    }
    std::string cmd = argv[1];
    if (cmd == "early") {
        char buf[1024];
        bool ok = rt_data_root_early(buf, sizeof buf);
        printf("early=%s\n", ok ? buf : "(none)");
        return 0;
    }
    if (cmd == "resource" && argc == 4) {
        char buf[4096];
        const char* name = strcmp(argv[2], "-") ? argv[2] : nullptr;
        const char* dev = strcmp(argv[3], "-") ? argv[3] : nullptr;
        bool ok = rt_resource(name, dev, buf, sizeof buf);
        printf("resource=%s\n", ok ? buf : "(none)");
        return 0;
    }
    rt_paths_init();
    print_paths();
    if (cmd == "init") return 0;
    if (cmd == "move" && argc == 3) {
        char message[512];
        bool ok = rt_data_move(argv[2], nullptr, message, sizeof message);
        printf("ok=%d\nmessage=%s\nsteps=%ld\n", ok ? 1 : 0, message, g_steps);
        return ok ? 0 : 2;
    }
    return 64;
}
