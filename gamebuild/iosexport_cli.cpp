// The command-line export ("zorvrecomp --build-ios <kit> [game files folder]"): progress is one
// line rewritten in place on an interactive console, every line also kept in the session log.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gamebuild/iosexport.h"
#include "plat/log.h"
#include "plat/plat.h"

namespace {

constexpr size_t LINE_SIZE = 1400;

// The console's state; the command line runs one export on the main thread.
int g_inplace_len = 0;  // length of the in-place line still open, 0 when none
int g_last_percent = -1;

void say(const char* text) { plat_cli_write(text, strlen(text)); }

}  // namespace

void cli_say(bool in_place, const char* fmt, ...) {
    char line[LINE_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    rt_log("%s\n", line);
    int len = (int)strlen(line);
    char out[LINE_SIZE * 2 + 4];
    if (in_place && plat_cli_tty()) {
        int pad = g_inplace_len > len ? g_inplace_len - len : 0;
        snprintf(out, sizeof out, "\r%s%*s", line, pad, "");
        g_inplace_len = len < (int)LINE_SIZE - 1 ? len : (int)LINE_SIZE - 1;
    } else {
        snprintf(out, sizeof out, "%s%s\n", g_inplace_len ? "\n" : "", line);
        g_inplace_len = 0;
    }
    say(out);
}

void cli_progress(double fraction, const char* text) {
    int percent = (int)(fraction * 100);
    if (percent == g_last_percent) return;
    g_last_percent = percent;
    cli_say(true, "[gamebuild] %3d%% %s", percent, text ? text : "");
}

bool iosexport_run_cli(const char* kit, const char* game_dir) {
    if (!kit || !kit[0]) {
        cli_say(false, "usage: zorvrecomp --build-ios <kit.yqskit> [game files folder]");
        return false;
    }
    char out[PLAT_PATH_MAX];
    const char* env = getenv("YQVUZURA_IOS_OUT");
    if (env && env[0]) snprintf(out, sizeof out, "%s", env);
    else iosexport_default_path(out, sizeof out);
    i64 jobs = plat_cpu_count();
    if (jobs < 1) jobs = sysconf(_SC_NPROCESSORS_ONLN);
    if (jobs < 1) jobs = 1;
    IosExportJob job{cli_progress, nullptr, (i32)jobs, kit, out};
    char msg[512] = "";
    g_last_percent = -1;
    bool ok = iosexport_run(game_dir, &job, msg, sizeof msg) == 1;
    if (ok) cli_say(false, "[iosexport] wrote %s", out);
    else cli_say(false, "[iosexport] failed: %s", msg);
    return ok;
}
