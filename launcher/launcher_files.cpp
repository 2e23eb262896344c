#include "launcher/launcher_files.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "launcher/launcher_decide.h"
#include "plat/log.h"
#include "plat/plat.h"

#define LOG_AREA "[launcher] "

namespace {

// The path with its folder resolved through links (its last step kept as it is, so that a link
// there is removed, not followed); empty when the folder cannot be resolved.
std::string resolved_parent(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return {};
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    std::string last = path.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return {};
    char buf[PATH_MAX];
    if (!realpath(parent.c_str(), buf)) return {};
    std::string out = buf;
    if (out != "/") out += '/';
    return out + last;
}

}  // namespace

bool launcher_remove_inside(const char* path, const char* root) {
    struct stat st;
    if (!path || !*path) return true;
    if (lstat(path, &st) != 0) return true;
    char real_root[PATH_MAX];
    std::string target = resolved_parent(path);
    if (!root || !realpath(root, real_root) || target.empty() || !launcher_path_inside(target.c_str(), real_root)) {
        rt_log(LOG_AREA "refusing to delete %s: not inside %s\n", path, root ? root : "(no folder)");
        return false;
    }
    return plat_remove_tree(target.c_str());
}
