// The iOS target's tools: the kit's linker, headers and system stub library, unpacked once per kit
// into the data folder's "cache/ios-kit", and the iOS link line.
//
// The kit brings code that runs here (its linker) and headers that are compiled, so it is used only
// when its SHA-256 is the one recorded for this release (ZV_IOS_KIT_SHA256, a build setting); a
// development build has none recorded and logs each kit it uses as unverified.
#include <dirent.h>
#include <strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "gamebuild/build_cache.h"
#include "gamebuild/build_tools.h"
#include "gamebuild/zip.h"
#include "core/data_root.h"
#include "plat/log.h"
#include "plat/plat.h"

#ifndef ZV_IOS_KIT_SHA256
#define ZV_IOS_KIT_SHA256 ""
#endif

#define LOG_AREA "[gamebuild] "

namespace {

constexpr const char* k_kit_prefixes[] = {k_ios_kit_linker_dir, "include"};
constexpr const char* k_stub = "libSystem.B.tbd";

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool copy_out(const std::string& v, char* out) {
    if (v.size() >= TOOL_PATH_SIZE) return false;
    memcpy(out, v.c_str(), v.size() + 1);
    return true;
}

// Writes the kit's stub library into folder; never through a link already there.
bool unpack_stub(ZipReader* kit, const std::string& folder) {
    int i = zip_find(kit, k_stub);
    size_t n = 0;
    void* data = i < 0 ? nullptr : zip_read(kit, i, &n);
    if (!data) return false;
    std::string path = folder + "/" + k_stub;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && plat_write_all(fd, data, n);
    if (fd >= 0 && close(fd) != 0) ok = false;
    free(data);
    return ok;
}

// Deletes every unpacked kit in kits but keep (names beginning with "." are left alone).
void drop_other_kits(const std::string& kits, const char* keep) {
    DIR* d = opendir(kits.c_str());
    if (!d) return;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.' && strcmp(e->d_name, keep) != 0)
            plat_remove_tree((kits + "/" + e->d_name).c_str());
    closedir(d);
}

// Extracts the kit's tools into a temporary folder and renames it into place as folder.
bool unpack(ZipReader* kit, const std::string& kits, const std::string& folder, const char* name,
            ToolsProgress progress, char* msg, size_t size) {
    if (progress) progress(0, "Unpacking the iOS tools...");
    std::string tmp = folder + ".tmp";
    plat_remove_tree(tmp.c_str());
    make_dirs(tmp.c_str());
    char why[512] = "";
    bool ok = true;
    for (const char* prefix : k_kit_prefixes) {
        // A kit may leave its linker out when YQVUZURA_IOS_LD stands in for it.
        if (prefix == k_ios_kit_linker_dir && zip_find(kit, k_ios_kit_linker) < 0) continue;
        if (!zip_extract(kit, prefix, (tmp + "/" + prefix).c_str(), why, sizeof why, nullptr)) {
            ok = rt_msg(msg, size, "couldn't unpack the iOS kit's %s: %s", prefix, why);
            break;
        }
    }
    if (ok && !unpack_stub(kit, tmp)) ok = rt_msg(msg, size, "couldn't unpack the iOS kit's %s", k_stub);
    if (ok) {
        int fd = open((tmp + "/.complete").c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        ok = fd >= 0 && close(fd) == 0;
        plat_remove_tree(folder.c_str());
        if (!ok || rename(tmp.c_str(), folder.c_str()) != 0)
            ok = rt_msg(msg, size, "couldn't unpack the iOS kit into %s", folder.c_str());
    }
    if (!ok) {
        plat_remove_tree(tmp.c_str());
        return false;
    }
    drop_other_kits(kits, name);
    rt_log(LOG_AREA "iOS kit %s unpacked to %s\n", name, folder.c_str());
    return true;
}

// Refuses a kit that is not this release's; false with the user's message.
bool kit_trusted(const char* digest, char* msg, size_t size) {
    switch (ios_kit_trust(digest, ZV_IOS_KIT_SHA256)) {
    case IOS_KIT_VERIFIED: return true;
    case IOS_KIT_UNVERIFIED:
        rt_log(LOG_AREA "unverified kit %.16s: this build records no iOS kit digest\n", digest);
        return true;
    case IOS_KIT_OTHER: break;
    }
    rt_log(LOG_AREA "iOS kit refused: its SHA-256 %s is not this release's %s\n", digest,
           ZV_IOS_KIT_SHA256);
    return rt_msg(msg, size, "%s", "this iOS kit isn't the one released with this copy of ZORV Vuvavu: "
                  "download the kit of this release again");
}

}  // namespace

IosKitTrust ios_kit_trust(const char* digest, const char* recorded) {
    if (!recorded || !recorded[0]) return IOS_KIT_UNVERIFIED;
    return digest && strcasecmp(digest, recorded) == 0 ? IOS_KIT_VERIFIED : IOS_KIT_OTHER;
}

bool ios_tools_prepare(BuildTools* t, ZipReader* kit, ToolsProgress progress, char* msg,
                       size_t size) {
    if (!kit) return rt_msg(msg, size, "%s", "no iOS kit");
    char digest[BUILD_CACHE_DIGEST_SIZE];
    if (!build_cache_file_sha256(zip_path(kit), digest))
        return rt_msg(msg, size, "%s", "can't read the iOS kit");
    if (!kit_trusted(digest, msg, size)) return false;
    char name[17];
    snprintf(name, sizeof name, "%.16s", digest);
    const std::string kits = std::string(rt_data_root()) + "/cache/ios-kit";
    const std::string folder = kits + "/" + name;
    if (!exists(folder + "/.complete") && !unpack(kit, kits, folder, name, progress, msg, size))
        return false;

    const char* ld = getenv("YQVUZURA_IOS_LD");
    bool own_ld = ld && ld[0] && exists(ld);
    t->linker_is_lld = own_ld ? strstr(ld, "lld") != nullptr : true;
    bool ok = copy_out(own_ld ? std::string(ld) : folder + "/" + k_ios_kit_linker, t->ios_linker) &&
              copy_out(folder + "/include/any-darwin-any", t->kit_header_dir) &&
              copy_out(folder + "/" + k_stub, t->ios_stub);
    if (!ok || !exists(t->ios_linker) || !exists(std::string(t->kit_header_dir) + "/stdlib.h") ||
        !exists(t->ios_stub))
        return rt_msg(msg, size, "the unpacked iOS tools are incomplete (%s)", folder.c_str());
    t->ios = true;
    return true;
}

ArgList ios_link_args(const BuildTools& tools, const char* library_tmp, const char* rsp) {
    ArgList a;
    a.add(tools.ios_linker);
    if (tools.linker_is_lld) {
        a.add("-flavor");
        a.add("darwin");
    }
    for (const char* w : {"-arch", "arm64", "-platform_version", "ios", "16.4", "16.4", "-dylib",
                          "-undefined", "dynamic_lookup", "-install_name",
                          "@rpath/YQSGame.framework/YQSGame", "-o"})
        a.add(w);
    a.add(library_tmp);
    a.add(std::string("@") + rsp);
    a.add(tools.ios_stub);
    return a;
}
