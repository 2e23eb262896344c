// System information for the "[info]" line and the menu, module and program names, removal of
// folder trees, the cloud-folder test and the message-box entry.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "plat/log.h"
#include "plat/plat.h"

namespace {

const char* arch_text() {
#if defined(__x86_64__)
    return "x64";
#elif defined(__aarch64__)
    return "arm64";
#else
    return "?";
#endif
}

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// One value of os-release: KEY=value, KEY="value" or KEY='value' (shell quoting, backslash
// escapes inside double quotes).
bool os_release_value(const char* file, const char* key, std::string* out) {
    FILE* f = fopen(file, "re");
    if (!f) return false;
    char line[512];
    size_t klen = strlen(key);
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        if (strncmp(line, key, klen) != 0 || line[klen] != '=') continue;
        const char* p = line + klen + 1;
        std::string v;
        char q = (*p == '"' || *p == '\'') ? *p++ : 0;
        for (; *p && *p != '\n'; p++) {
            if (q && *p == q) break;
            if (q == '"' && *p == '\\' && p[1] && p[1] != '\n') p++;
            v.push_back(*p);
        }
        *out = trim(v);
        found = !out->empty();
    }
    fclose(f);
    return found;
}

std::string distribution() {
    std::string v;
    for (const char* f : {"/etc/os-release", "/usr/lib/os-release"}) {
        if (os_release_value(f, "PRETTY_NAME", &v)) return v;
        if (os_release_value(f, "NAME", &v)) return v;
    }
    return "";
}

std::string cpuinfo_model() {
    FILE* f = fopen("/proc/cpuinfo", "re");
    if (!f) return "";
    char line[512];
    std::string name;
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "model name", 10) != 0) continue;
        const char* colon = strchr(line, ':');
        if (colon) name = trim(colon + 1);
        if (!name.empty()) break;
    }
    fclose(f);
    return name;
}

std::string cpuid_brand() {
#if defined(__x86_64__)
    unsigned max = 0, b, c, d;
    __asm__ volatile("cpuid" : "=a"(max), "=b"(b), "=c"(c), "=d"(d) : "a"(0x80000000u), "c"(0));
    if (max < 0x80000004u) return "";
    char brand[49] = {};
    for (unsigned leaf = 0; leaf < 3; leaf++) {
        unsigned r[4];
        __asm__ volatile("cpuid"
                         : "=a"(r[0]), "=b"(r[1]), "=c"(r[2]), "=d"(r[3])
                         : "a"(0x80000002u + leaf), "c"(0));
        memcpy(brand + leaf * 16, r, 16);
    }
    return trim(brand);
#else
    return "";
#endif
}

// Physical cores: distinct (package, core) pairs of the online processors.
int physical_cores() {
    std::set<std::pair<int, int>> cores;
    DIR* d = opendir("/sys/devices/system/cpu");
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        int n;
        char tail;
        if (sscanf(e->d_name, "cpu%d%c", &n, &tail) != 1) continue;
        auto read_int = [&](const char* leaf, int* v) {
            char p[128];
            snprintf(p, sizeof p, "/sys/devices/system/cpu/cpu%d/topology/%s", n, leaf);
            FILE* f = fopen(p, "re");
            if (!f) return false;
            bool ok = fscanf(f, "%d", v) == 1;
            fclose(f);
            return ok;
        };
        int pkg = 0, core = 0;
        if (!read_int("core_id", &core)) continue;
        read_int("physical_package_id", &pkg);
        cores.insert({pkg, core});
    }
    closedir(d);
    return (int)cores.size();
}

void copy_text(char* dst, size_t size, const std::string& s) {
    snprintf(dst, size, "%s", s.c_str());
}

std::atomic<PlatMessageBoxFn> g_msgbox{nullptr};

// Removes the entry `name` of folder `dir`; never follows a symbolic link.
bool remove_at(int dir, const char* name) {
    if (unlinkat(dir, name, 0) == 0) return true;
    if (errno != EISDIR && errno != EPERM) return false;
    int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return false;
    }
    bool ok = true;
    while (dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        if (!remove_at(dirfd(d), e->d_name)) ok = false;
    }
    closedir(d);
    if (unlinkat(dir, name, AT_REMOVEDIR) != 0) ok = false;
    return ok;
}

// The canonical absolute form of a path; the plain absolute form when it cannot be resolved.
bool final_path(const char* in, std::string* out) {
    char buf[PATH_MAX];
    if (realpath(in, buf)) {
        *out = buf;
    } else if (in[0] == '/') {
        *out = in;
    } else {
        if (!getcwd(buf, sizeof buf)) return false;
        *out = std::string(buf) + "/" + in;
    }
    while (out->size() > 1 && out->back() == '/') out->pop_back();
    return !out->empty() && out->size() <= 1023;
}

}  // namespace

const char* plat_system_info(SystemInfo* info) {
    utsname u{};
    unsigned a = 0, b = 0, c = 0;
    std::string dist = distribution();
    std::string os;
    if (uname(&u) == 0 && sscanf(u.release, "%u.%u.%u", &a, &b, &c) >= 2) {
        char v[64];
        snprintf(v, sizeof v, "Linux %u.%u.%u", a, b, c);
        os = std::string(v) + " (" + (dist.empty() ? "" : dist + ", ") + arch_text() + ")";
    } else {
        os = std::string("Linux (") + (dist.empty() ? "" : dist + ", ") + arch_text() + ")";
    }
    copy_text(info->os, sizeof info->os, os);
    std::string cpu = cpuinfo_model();
    if (cpu.empty()) cpu = cpuid_brand();
    copy_text(info->cpu, sizeof info->cpu, cpu);
    info->cores += physical_cores();
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    info->threads = n > 0 ? (i32)n : 0;
    struct sysinfo si{};
    if (sysinfo(&si) == 0) info->ram = (u64)si.totalram * (si.mem_unit ? si.mem_unit : 1);
    info->package = "zip";
    return info->package;
}

bool plat_module_name(const void* addr, char* buf, size_t size) {
    struct Find {
        uintptr_t addr = 0;
        bool found = false;
        bool main = false;
        std::string name;
    } f;
    f.addr = (uintptr_t)addr;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* p) {
            Find* f = (Find*)p;
            for (int i = 0; i < info->dlpi_phnum; i++) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD) continue;
                uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
                if (f->addr >= lo && f->addr < lo + ph.p_memsz) {
                    f->found = true;
                    f->main = !info->dlpi_name || !info->dlpi_name[0];
                    if (!f->main) f->name = info->dlpi_name;
                    return 1;
                }
            }
            return 0;
        },
        &f);
    if (!f.found || !addr) return false;
    if (f.main) return plat_exe_path(buf, size);
    if (f.name.empty() || f.name.size() >= size) return false;
    memcpy(buf, f.name.c_str(), f.name.size() + 1);
    return true;
}

bool plat_exe_path(char* buf, size_t size) {
    if (size == 0) return false;
    ssize_t n = readlink("/proc/self/exe", buf, size);
    if (n <= 0 || (size_t)n >= size) {
        buf[0] = 0;
        return false;
    }
    buf[n] = 0;
    return true;
}

bool plat_remove_tree(const char* path) {
    if (!path || !path[0]) return false;
    std::string p = path;
    // "link/" would name the folder behind a link; the link itself is what goes.
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return false;
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return false;
    struct stat st{};
    bool ok = fstatat(d, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && remove_at(d, name.c_str());
    close(d);
    return ok;
}

const char* plat_cloud_synced(const char* path) {
    if (!path || !path[0]) return nullptr;
    std::string full;
    if (!final_path(path, &full)) return nullptr;
    for (const char* var : {"OneDrive", "OneDriveConsumer", "OneDriveCommercial"}) {
        const char* v = getenv(var);
        if (!v) continue;
        size_t len = strlen(v);
        if (len < 1 || len > 1023) continue;
        std::string root;
        if (!final_path(v, &root)) continue;
        if (root == "/") root.clear();
        if (full.compare(0, root.size(), root) == 0 &&
            (full.size() == root.size() || full[root.size()] == '/'))
            return "OneDrive";
    }
    return nullptr;
}

bool plat_msgbox_suppressed() {
    const char* x = getenv("DISPLAY");
    const char* w = getenv("WAYLAND_DISPLAY");
    if ((!x || !x[0]) && (!w || !w[0])) return true;
    return rt_env_on("YQVUZURA_NO_MSGBOX");
}

void plat_set_message_box_impl(PlatMessageBoxFn impl) { g_msgbox.store(impl); }

int plat_message_box(int kind, const char* title, const char* text, const char* const* buttons,
                     int nbuttons, int enter_default, int escape_default) {
    PlatMessageBoxFn impl = g_msgbox.load();
    if (!impl || plat_msgbox_suppressed()) return -1;
    return impl(kind, title, text, buttons, nbuttons, enter_default, escape_default);
}

extern "C" void __lsan_do_leak_check() __attribute__((weak));

extern "C" void __lsan_disable() __attribute__((weak));
extern "C" void __lsan_enable() __attribute__((weak));

void plat_leak_check() {
    if (__lsan_do_leak_check) __lsan_do_leak_check();
}

PlatLeakUnchecked::PlatLeakUnchecked() {
    if (__lsan_disable) __lsan_disable();
}

PlatLeakUnchecked::~PlatLeakUnchecked() {
    if (__lsan_enable) __lsan_enable();
}
