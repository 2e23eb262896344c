// Installing the linked game library through a journal, and clearing the cache.
//
// The game folder always ends up with either the new library and id or the previous pair (or
// nothing, when there was none): copies of what is installed are saved before the journal is
// written, and a present journal is rolled back by the next open or clear.
#include <cstring>

#include "gamebuild/build_cache_internal.h"
#include "plat/log.h"
#include "plat/plat.h"

namespace build_cache {

void clear_old_zig_cache(BuildCache* cache) {
    fs::path old = cache->dir.parent_path() / ".zigcache";
    if (!fs::exists(fs::symlink_status(old))) return;
    plain_tree(old);
    fs::remove_all(old);
}

namespace {

bool keep_after_install(const std::string& n) {
    if (n == ".lock" || n == "owner" || n == "identity" || n == "generation-identity") return true;
    for (const char* ext : {".o", ".receipt"}) {
        size_t el = strlen(ext);
        if (n.size() > el && n.compare(n.size() - el, el, ext) == 0 &&
            valid_object_name(std::string_view(n).substr(0, n.size() - el)))
            return true;
    }
    return false;
}

}  // namespace
}  // namespace build_cache

using namespace build_cache;

bool build_cache_publish(BuildCache* cache, const char* library, const char* id, char* err,
                         size_t size) {
    if (!cache) return false;
    const fs::path& dir = cache->dir;
    bool ok = boundary(err, size, [&] {
        if (!library || !library_name(library)) fail("Invalid game library filename.");
        fs::path game = dir.parent_path();
        fs::path target = game / library;
        fs::path id_target = game / (std::string(library) + ".id");
        plain(target);
        plain(id_target);
        fs::path linked = dir / (std::string(library) + ".tmp");
        if (fs::file_size(linked) == 0) fail("The linker did not produce a game library.");
        plain(linked);
        write(dir / "next-id", std::string(id ? id : "") + "\n");
        bool had_lib = fs::exists(fs::symlink_status(target));
        bool had_id = fs::exists(fs::symlink_status(id_target));
        if (had_lib) {
            fs::copy_file(target, dir / "previous-library", fs::copy_options::overwrite_existing);
            sync_file(dir / "previous-library");
        }
        if (had_id) {
            fs::copy_file(id_target, dir / "previous-id", fs::copy_options::overwrite_existing);
            sync_file(dir / "previous-id");
        }
        step("saved previous");
        write(dir / "install-journal", std::string("YQSINSTALL1\n") + library + "\n" +
                                           (had_lib ? "1" : "0") + " " + (had_id ? "1" : "0") +
                                           "\n");
        // The library goes in before its id, so the runtime never pairs a new id with an old library.
        replace(linked, target);
        step("installed library");
        replace(dir / "next-id", id_target);
        step("installed id");
        fs::remove(dir / "install-journal");
        plat_sync_folder(dir.c_str());
        step("journal deleted");
        std::error_code ec;
        fs::remove(dir / "previous-library", ec);
        fs::remove(dir / "previous-id", ec);
    });
    if (!ok) {
        char second[512];
        if (!boundary(second, sizeof second, [&] { recover(cache); }) && err && size)
            snprintf(err, size, "%s", second);
        return false;
    }
    // The install stands whatever happens now; a failed cleanup only costs disk space.
    char why[512];
    if (!boundary(why, sizeof why, [&] {
            plain_tree(dir);
            remove_except(dir, keep_after_install);
            clear_old_zig_cache(cache);
        })) {
        rt_log("[gamebuild] cache cleanup: %s\n", why);
        build_cache_failed(cache);
    }
    step("cleaned");
    return true;
}

bool build_cache_clear(const char* game_dir, char* err, size_t size) {
    return boundary(err, size, [&] {
        fs::path game = game_path(game_dir);
        if (fs::exists(fs::symlink_status(game / ".gamebuild"))) {
            Owned cache = acquire(game_dir);
            recover(cache.get());
            clear_old_zig_cache(cache.get());
            remove_except(cache->dir, [](const std::string& n) { return n == ".lock"; });
            write(cache->dir / "owner", k_magic);
        } else if (fs::exists(fs::symlink_status(game / ".zigcache"))) {
            plain_tree(game / ".zigcache");
            fs::remove_all(game / ".zigcache");
        }
    });
}
