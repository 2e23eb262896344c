#include "boot/boot.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "plat/log.h"

namespace {

// A path that exists is made absolute so it survives the change into the data folder; anything
// else is kept as the user wrote it (the caller reports it later), within the buffer's limit.
std::string full_path_if_exists(const char* arg) {
    struct stat st;
    char buf[PATH_MAX];
    if (stat(arg, &st) == 0 && realpath(arg, buf)) return buf;
    std::string s(arg);
    if (s.size() > 4095) s.resize(4095);
    return s;
}

}  // namespace

BootArgs boot_parse_args(int argc, const char* const* argv) {
    BootArgs a;
    a.no_launcher = rt_env_on("YQVUZURA_NO_LAUNCHER");
    a.play = a.no_launcher || getenv("YQVUZURA_INPUT") != nullptr;
    if (getenv("YQVUZURA_FORCE_LAUNCHER")) a.play = false;
    for (int i = 1; i < argc; i++) {
        const char* s = argv[i];
        if (strcmp(s, "--play") == 0) {
            a.play = true;
        } else if (strcmp(s, "--build-ios") == 0) {
            a.export_ios = true;
            if (i + 1 < argc) a.kit = full_path_if_exists(argv[++i]);
        } else if (s[0] == '-') {
            // Unknown switches are ignored so that launchers may pass their own.
        } else {
            a.root = full_path_if_exists(s);
        }
    }
    return a;
}

void boot_info_line(char* out, size_t size, const SystemInfo& si) {
    char cores[96] = "";
    if (si.cores > 0) {
        int n = snprintf(cores, sizeof cores, " %d cores", si.cores);
        if (si.threads > si.cores && n > 0 && (size_t)n < sizeof cores)
            snprintf(cores + n, sizeof cores - (size_t)n, " / %d threads", si.threads);
    } else if (si.threads > 0) {
        snprintf(cores, sizeof cores, " %d threads", si.threads);
    }
    char mem[32];
    if (si.ram == 0) {
        snprintf(mem, sizeof mem, "RAM unknown");
    } else {
        // Tenths of a GiB, rounded to nearest; 128-bit so no machine's byte count overflows.
        unsigned __int128 scaled = (unsigned __int128)si.ram * 10 + (1ull << 29);
        unsigned long long t = (unsigned long long)(scaled >> 30);
        unsigned long long whole = (unsigned long long)(scaled / (10ull << 30));
        if (t % 10 == 0) snprintf(mem, sizeof mem, "%llu GB RAM", whole);
        else snprintf(mem, sizeof mem, "%llu.%llu GB RAM", whole, t % 10);
    }
    bool pkg = si.package && *si.package;
    snprintf(out, size, "[info] ZORV Vuvavu %s, %s, %s%s, %s%s%s\n", yqrecomp_version(),
             si.os[0] ? si.os : "unknown OS", si.cpu[0] ? si.cpu : "unknown CPU", cores, mem,
             pkg ? ", " : "", pkg ? si.package : "");
}
