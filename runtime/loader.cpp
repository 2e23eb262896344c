// Loading the exefs modules into guest memory: file reading, commit of each module's image and
// the fatal path. The checks themselves live in loader_parse.cpp and run on the image in place.
#include "runtime/loader.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "runtime/fatal.h"
#include "runtime/log.h"
#include "runtime/plat.h"

LoaderModule g_modules[LOADER_MAX_MODULES];
int g_nmodules;

namespace {

// Symbol index of the modules of the current boot; valid while g_nmodules equals its count.
LoaderSymIndex s_index;
int s_index_modules = -1;

bool fail(char* err, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
bool fail(char* err, size_t size, const char* fmt, ...) {
    if (err && size) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(err, size, fmt, ap);
        va_end(ap);
    }
    return false;
}

// The whole file, or null (missing, unreadable, out of memory).
std::unique_ptr<u8[]> read_file(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    if (!f) return nullptr;
    std::unique_ptr<u8[]> buf;
    long n = -1;
    if (fseek(f, 0, SEEK_END) == 0) n = ftell(f);
    if (n >= 0 && fseek(f, 0, SEEK_SET) == 0) {
        buf.reset(new (std::nothrow) u8[n ? (size_t)n : 1]);
        if (buf && fread(buf.get(), 1, (size_t)n, f) != (size_t)n) buf.reset();
    }
    fclose(f);
    *size = buf ? (size_t)n : 0;
    return buf;
}

}  // namespace

bool loader_try_load(const char* exefs, char* err, size_t err_size) {
    s_index_modules = -1;
    s_index.slots.clear();
    s_index.entries.clear();
    NsoHeader hdr[LOADER_MAX_MODULES];
    for (int k = 0; k < LOADER_MAX_MODULES; k++) {
        const LoaderSlot& slot = k_loader_slots[k];
        LoaderModule& m = g_modules[k];
        // The record is counted and named before anything is read, so a fatal report during the
        // load already names the module.
        g_nmodules = k + 1;
        m = LoaderModule{};
        m.name = slot.name;
        m.base = slot.base;

        char path[1100];
        snprintf(path, sizeof path, "%s/%s", exefs, slot.name);
        size_t size = 0;
        std::unique_ptr<u8[]> file = read_file(path, &size);
        if (!file || size < 4 || memcmp(file.get(), "NSO0", 4) != 0)
            return fail(err, err_size, "cannot load %s", path);
        if (!loader_parse_nso(file.get(), size, slot.name, slot.slot_size, &hdr[k], err, err_size))
            return false;
        plat_commit(slot.base, hdr[k].image_size);
        u8* image = reinterpret_cast<u8*>(slot.base);
        if (!loader_place_segments(file.get(), size, path, hdr[k], image, err, err_size))
            return false;
        file.reset();
        if (!loader_read_module(image, hdr[k], slot.name, slot.base, &m, err, err_size))
            return false;
        rt_log("[loader] loaded %-5s at %llx size %llx syms %llu\n", m.name,
               (unsigned long long)m.base, (unsigned long long)m.size,
               (unsigned long long)m.nsyms);
    }

    LoaderImage imgs[LOADER_MAX_MODULES];
    for (int k = 0; k < LOADER_MAX_MODULES; k++)
        imgs[k] = {&g_modules[k], reinterpret_cast<u8*>(g_modules[k].base)};
    if (!loader_index_symbols(imgs, LOADER_MAX_MODULES, &s_index, err, err_size)) return false;
    s_index_modules = LOADER_MAX_MODULES;
    LoaderLinkStats st;
    bool ok = loader_relocate(imgs, LOADER_MAX_MODULES, s_index, &st, err, err_size);
    // The lines of the modules done so far are useful even when a later one failed.
    for (int k = 0; k < LOADER_MAX_MODULES; k++) {
        if (st.relr_places[k])
            rt_log("[loader] relocated %-5s: %llu RELR places\n", g_modules[k].name,
                   (unsigned long long)st.relr_places[k]);
        if (ok) rt_log("[loader] relocated %-5s (%d imports bound to host stubs)\n",
                       g_modules[k].name, st.host_imports[k]);
    }
    return ok;
}

void loader_load(const char* exefs) {
    char err[512];
    if (!loader_try_load(exefs, err, sizeof err)) {
        rt_fatal_msg("%s\n", err);
        rt_fatal_trace();
    }
}

u64 loader_find_symbol(const char* name) {
    if (!name || s_index_modules != g_nmodules) return 0;
    return loader_index_find(s_index, name, strlen(name));
}

const char* loader_symbol_at(u64 a, u64* off) {
    LoaderImage imgs[LOADER_MAX_MODULES];
    int n = g_nmodules < LOADER_MAX_MODULES ? g_nmodules : LOADER_MAX_MODULES;
    for (int k = 0; k < n; k++) imgs[k] = {&g_modules[k], reinterpret_cast<u8*>(g_modules[k].base)};
    return loader_symbol_at_in(imgs, n, a, off);
}
