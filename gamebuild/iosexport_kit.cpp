// The iOS kit check and the export's two paths. The kit is outside input: besides its required
// entries, every name the export unpacks or copies into the package is judged before it is used.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gamebuild/build_tools.h"
#include "gamebuild/iosexport.h"
#include "gamebuild/zip.h"
#include "core/data_root.h"
#include "plat/log.h"
#include "plat/plat.h"
#include "core/version.h"

namespace {

constexpr const char* k_required[] = {"Payload/ZORV Vuvavu.app/Info.plist",
                                      "include/any-darwin-any/stdlib.h", "libSystem.B.tbd"};
// What the export reads of a kit: the tools it unpacks and the app it copies.
constexpr const char* k_used_prefixes[] = {k_ios_kit_linker_dir, "include", "Payload"};

bool own_linker() {
    const char* ld = getenv("YQVUZURA_IOS_LD");
    struct stat st;
    return ld && ld[0] && stat(ld, &st) == 0;
}

// The kit's entries: required ones present, a linker for this machine, nothing unsafe.
bool check_entries(ZipReader* r, char* msg, size_t size) {
    for (const char* name : k_required)
        if (zip_find(r, name) < 0)
            return rt_msg(msg, size, "%s",
                          "that isn't an iOS kit (.yqskit): no Payload/ZORV Vuvavu.app, include/ or "
                          "libSystem.B.tbd in it");
    if (!own_linker() && zip_find(r, k_ios_kit_linker) < 0)
        return rt_msg(msg, size, "the iOS kit has no linker for this machine (%s)", k_ios_kit_linker_dir);
    char why[512];
    for (const char* prefix : k_used_prefixes)
        if (!zip_check_names(r, prefix, why, sizeof why))
            return rt_msg(msg, size, "the iOS kit can't be used: %s", why);
    return true;
}

}  // namespace

ZipReader* gamebuild_ios_kit_open(const char* path, char* msg, size_t size) {
    BuildTools tools;
    if (!find_tools(&tools) || !tools.compiler_is_zig) {
        rt_msg(msg, size, "%s", "the game code builder is missing from this copy of ZORV Vuvavu");
        return nullptr;
    }
    if (!path || !path[0]) {
        rt_msg(msg, size, "%s", "choose the iOS kit (.yqskit) of this release");
        return nullptr;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        rt_msg(msg, size, "the iOS kit isn't there any more: %s", path);
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        rt_msg(msg, size, "%s", "choose the .yqskit file itself, not an unpacked folder - it is used as it is");
        return nullptr;
    }
    char why[512];
    ZipReader* r = zip_open(path, why, sizeof why);
    if (!r) {
        rt_msg(msg, size, "that isn't an iOS kit (.yqskit): %s", why);
        return nullptr;
    }
    if (!check_entries(r, msg, size)) {
        zip_close(r);
        return nullptr;
    }
    return r;
}

ZipReader* kit_open(const char* path, char* msg, size_t size) {
    ZipReader* r = gamebuild_ios_kit_open(path, msg, size);
    if (!r) return nullptr;
    int i = zip_find(r, "version.txt");
    char* text = i < 0 ? nullptr : static_cast<char*>(zip_read(r, i, nullptr));
    if (text) text[strcspn(text, "\r\n")] = 0;
    const char* version = yqrecomp_version();
    bool same = text && strcmp(text, version) == 0;
    if (!same) {
        rt_msg(msg, size,
               "this iOS kit is from %s, and this is ZORV Vuvavu %s: choose the kit of the same release",
               text && text[0] ? text : "another release", version);
        zip_close(r);
        r = nullptr;
    }
    free(text);
    return r;
}

bool iosexport_available(const char* path, char* msg, size_t size) {
    ZipReader* r = kit_open(path, msg, size);
    zip_close(r);
    return r != nullptr;
}

void iosexport_default_path(char* buf, size_t size) {
    char dir[PLAT_PATH_MAX];
    plat_download_dir(dir, sizeof dir);
    snprintf(buf, size, "%s/ZORV Vuvavu-%s-iOS.ipa", dir, yqrecomp_version());
}

bool iosexport_build_dir(char* buf, size_t size) {
    int n = snprintf(buf, size, "%s/cache/ios-build", rt_data_root());
    return n >= 0 && (size_t)n < size;
}
