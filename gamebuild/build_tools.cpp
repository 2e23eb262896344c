// Tool search, command lines and build identities for the host (Linux x86-64) target.
#include "gamebuild/build_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "guest/code/cpu.h"
#include "core/data_root.h"
#include "plat/plat.h"

const GenModuleSpec k_gen_modules[GEN_MODULE_COUNT] = {
    {"main", "0x7000000000", false},
    {"sdk", "0x7008000000", true},
    {"subsdk0", "0x7007000000", false},
};

namespace {

// Revision of the build setup (flags, link form, tool layout): a change here rebuilds every object.
constexpr const char* k_build_revision = "6C1E0B94A2D7F358";

// Position-independent code is required of every object of a shared library on Linux.
constexpr const char* k_host_flags =
    "-O1 -g0 -fno-strict-aliasing -Wno-return-type -Wno-unused-label -fvisibility=hidden "
    "-mllvm -disable-licm-promotion -D_FILE_OFFSET_BITS=64 -march=x86-64-v3 -fPIC";

constexpr const char* k_host_link_kind = "-shared  ";

bool set(char* out, const char* value) {
    if (!value || strlen(value) >= TOOL_PATH_SIZE) return false;
    snprintf(out, TOOL_PATH_SIZE, "%s", value);
    return true;
}

bool is_file(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// A bare program name is looked up in PATH, so the build key can digest the program file.
bool in_path(const char* name, char* out) {
    if (strchr(name, '/')) return is_file(name) && set(out, name);
    const char* path = getenv("PATH");
    if (!path || !path[0]) path = "/usr/local/bin:/usr/bin:/bin";
    std::string all = path;
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        std::string dir = all.substr(start, end - start);
        std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (is_file(cand.c_str()) && access(cand.c_str(), X_OK) == 0) return set(out, cand.c_str());
        start = end + 1;
    }
    return false;
}

const char* env_value(const char* name) {
    const char* v = getenv(name);
    return v && v[0] ? v : nullptr;
}

}  // namespace

namespace {

// Adds a name to the list of what is missing.
void note_missing(BuildTools* t, const char* what) {
    size_t n = strlen(t->missing);
    snprintf(t->missing + n, TOOL_PATH_SIZE - n, "%s%s", n ? ", " : "", what);
}

bool find_generator(BuildTools* t) {
    char buf[TOOL_PATH_SIZE];
    if (const char* gen = env_value("YQVUZURA_GEN")) return set(t->generator, gen);
    if (rt_resource("zorvgen/zorvgen", nullptr, buf, sizeof buf)) return set(t->generator, buf);
    char script[TOOL_PATH_SIZE];
    if (!rt_dev_mode() || !rt_resource(nullptr, "tools/venv/bin/python", buf, sizeof buf) ||
        !rt_resource(nullptr, "tools/gen.py", script, sizeof script))
        return false;
    return set(t->generator, buf) && set(t->generator_script, script);
}

bool find_compiler(BuildTools* t) {
    char buf[TOOL_PATH_SIZE];
    if (const char* cc = env_value("YQVUZURA_CC")) return set(t->compiler, cc);
    if (rt_resource("zig/zig", nullptr, buf, sizeof buf)) {
        t->compiler_is_zig = true;
        return set(t->compiler, buf);
    }
    return in_path("clang", t->compiler);
}

// "cpu.h" decides the header folder; every other header must lie beside it.
bool find_headers(BuildTools* t) {
    char buf[TOOL_PATH_SIZE];
    if (!rt_resource("gamelib-src/cpu.h", "guest/code/cpu.h", buf, sizeof buf)) {
        note_missing(t, "gamelib-src/cpu.h");
        return false;
    }
    *strrchr(buf, '/') = 0;
    set(t->header_dir, buf);
    bool ok = true;
    for (const char* h : k_gamelib_headers) {
        std::string path = std::string(t->header_dir) + "/" + h;
        if (is_file(path.c_str())) continue;
        note_missing(t, (std::string("gamelib-src/") + h).c_str());
        ok = false;
    }
    return ok;
}

}  // namespace

bool find_tools(BuildTools* t) {
    memset(t, 0, sizeof *t);
    bool ok = true;
    if (!find_generator(t)) {
        note_missing(t, "the generator zorvgen/zorvgen");
        ok = false;
    }
    if (!find_compiler(t)) {
        note_missing(t, "a C compiler (zig/zig or clang)");
        ok = false;
    }
    ok = find_headers(t) && ok;
    if (!rt_resource("gamelib-src/gamelib_entry.c", "tools/gamelib_entry.c", t->entry_source,
                     sizeof t->entry_source)) {
        note_missing(t, "gamelib-src/gamelib_entry.c");
        ok = false;
    }
    if (!rt_resource("gamelib-src/hle_symbols.txt", "guest/code/hle_symbols.txt", t->hle_symbols,
                     sizeof t->hle_symbols)) {
        note_missing(t, "gamelib-src/hle_symbols.txt");
        ok = false;
    }
    // No import library on Linux: the game library binds to the program's exported symbols when
    // it is loaded.
    return ok;
}

bool gamebuild_available() {
    BuildTools t;
    return find_tools(&t);
}

void ArgList::add_split(const char* text) {
    const char* p = text;
    while (*p) {
        while (*p == ' ') p++;
        const char* s = p;
        while (*p && *p != ' ') p++;
        if (p > s) words_.emplace_back(s, p);
    }
}

std::vector<const char*> ArgList::argv() const {
    std::vector<const char*> v;
    v.reserve(words_.size() + 1);
    for (const std::string& w : words_) v.push_back(w.c_str());
    v.push_back(nullptr);
    return v;
}

bool gamebuild_full_id(const char* game_dir, char out[GAMEBUILD_ID_SIZE]) {
    std::string path = std::string(game_dir ? game_dir : "") + "/exefs/main";
    // Only a regular file: a FIFO in its place would block the build.
    u64 size = 0;
    int fd = plat_open_regular(path.c_str(), &size);
    if (fd < 0) return false;
    unsigned char hdr[96];
    bool got = size >= sizeof hdr && plat_read_at(fd, hdr, sizeof hdr, 0);
    close(fd);
    if (!got || memcmp(hdr, "NSO0", 4) != 0) return false;
    int n = snprintf(out, GAMEBUILD_ID_SIZE, "%s-", gamebuild_runtime_tag());
    for (int i = 0; i < 8; i++) n += snprintf(out + n, GAMEBUILD_ID_SIZE - n, "%02X", hdr[0x40 + i]);
    return true;
}

// The loader computes the same id with the same tag.
const char* gamebuild_runtime_tag() { return GAMELIB_REVISION; }

const char* gamebuild_compile_flags() { return k_host_flags; }

std::string gamebuild_key(const BuildTools& tools) {
    char key[1024];
    snprintf(key, sizeof key, "YQSBUILD3\n%s\n%s\n%s\nzig=%d pointer=%d%s%s\n", k_build_revision,
             k_host_flags, k_host_link_kind, tools.compiler_is_zig ? 1 : 0, (int)sizeof(void*), "",
             "");
    return key;
}

void compiler(ArgList* list, const BuildTools& tools) {
    list->add(tools.compiler);
    if (tools.compiler_is_zig) list->add("cc");
}

ArgList generator_args(const BuildTools& tools, int module, const char* game_dir,
                       const char* build_dir) {
    const GenModuleSpec& m = k_gen_modules[module];
    ArgList a;
    a.add(tools.generator);
    if (tools.generator_script[0]) a.add(tools.generator_script);
    a.add(m.name);
    a.add(std::string(game_dir) + "/exefs/" + m.name);
    a.add(m.load_address);
    a.add(std::string(build_dir) + "/" + m.name);
    if (m.hle) {
        a.add("--hle");
        a.add(tools.hle_symbols);
    }
    return a;
}

ArgList compile_args(const BuildTools& tools, const char* id, const char* source,
                     const char* object_tmp) {
    ArgList a;
    compiler(&a, tools);
    ArgList flags;
    flags.add_split(k_host_flags);
    for (const std::string& w : flags.words()) {
        if (tools.compiler_is_zig && w.rfind("-march=", 0) == 0) {
            // Zig names CPU models with underscores: x86-64-v3 is x86_64_v3.
            std::string cpu = w.substr(7);
            for (char& c : cpu)
                if (c == '-') c = '_';
            a.add("-mcpu=" + cpu);
        } else {
            a.add(w);
        }
    }
    a.add(std::string("-I") + tools.header_dir);
    a.add(std::string("-DGAMELIB_ID=\"") + id + "\"");
    a.add("-c");
    a.add(source);
    a.add("-o");
    a.add(object_tmp);
    return a;
}

ArgList link_args(const BuildTools& tools, const char* library_tmp, const char* rsp) {
    ArgList a;
    compiler(&a, tools);
    a.add_split(k_host_link_kind);
    a.add("-o");
    a.add(library_tmp);
    a.add(std::string("@") + rsp);
    return a;
}
