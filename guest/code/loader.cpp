// Loading the exefs modules into guest memory: file reading, commit of each module's image and
// the fatal path. The checks themselves live in loader_parse.cpp and run on the image in place.
#include "guest/code/loader.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "core/fatal.h"
#include "plat/log.h"
#include "plat/plat.h"

LoaderModule g_modules[LOADER_MAX_MODULES];
int g_nmodules;

namespace {

// Symbol index of the modules of the current boot; valid while g_nmodules equals its count.
LoaderSymIndex s_index;
int s_index_modules = -1;

// Closes the module file on every path out of the load.
struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) close(fd);
    }
};

// Reads each segment's stored bytes from the file and places it into the image: only what the
// checked header names is read, so a huge or sparse file costs no more than its segments.
bool place_from_file(int fd, const char* path, const NsoHeader& h, u8* image, char* err,
                     size_t err_size) {
    std::vector<u8> buf;
    for (int i = 0; i < 3; i++) {
        u64 n = loader_segment_stored(h, i);
        const u8* stored = nullptr;
        if (n) {
            if (buf.size() < n) {
                buf.clear();
                buf.shrink_to_fit();
                buf.resize(n);
            }
            if (!plat_read_at(fd, buf.data(), n, h.file_off[i]))
                return rt_msg(err, err_size, "cannot load %s", path);
            stored = buf.data();
        }
        if (!loader_place_segment(stored, n, i, path, h, image, err, err_size)) return false;
    }
    return true;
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
        u64 size = 0;
        FileCloser file{plat_open_regular(path, &size)};
        u8 head[LOADER_NSO_HEADER_READ];
        size_t head_len = size < sizeof head ? (size_t)size : sizeof head;
        if (file.fd < 0 || size < 4 || !plat_read_at(file.fd, head, head_len, 0) ||
            memcmp(head, "NSO0", 4) != 0)
            return rt_msg(err, err_size, "cannot load %s", path);
        if (!loader_parse_nso(head, size, slot.name, slot.slot_size, &hdr[k], err, err_size))
            return false;
        plat_commit(slot.base, hdr[k].image_size);
        u8* image = reinterpret_cast<u8*>(slot.base);
        if (!place_from_file(file.fd, path, hdr[k], image, err, err_size)) return false;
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
