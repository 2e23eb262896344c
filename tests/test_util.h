// Helpers every test suite needs: a temporary folder removed at the end, whole-file reads and
// writes, and reproducible file contents.
#pragma once
#include <stdlib.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace zvt {

// A folder made by mkdtemp, removed with everything in it at the end. It goes under `base`, or
// under $TMPDIR (else /tmp) when base is null; its name starts with `prefix`. `path` stays empty
// when the folder could not be made.
struct TempDir {
    std::string path;

    explicit TempDir(const char* base = nullptr, const char* prefix = "zv_") {
        if (!base) {
            const char* t = getenv("TMPDIR");
            base = t && *t ? t : "/tmp";
        }
        std::string tmpl = std::string(base) + "/" + prefix + "XXXXXX";
        if (mkdtemp(tmpl.data())) path = tmpl;
    }

    ~TempDir() {
        if (path.empty()) return;
        namespace fs = std::filesystem;
        std::error_code ec;
        // Tests make folders read-only (or unreadable), which would stop remove_all; give every
        // real folder its rights back first. Links are neither followed nor changed, so nothing
        // outside the tree is touched.
        chmod(path.c_str(), 0755);
        for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
        fs::remove_all(path, ec);
    }

    // Two owners would remove the folder twice.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

// The whole file; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the file's contents, making missing parent folders first. Failures are left for the
// test's own checks to find, as a plain ofstream would.
inline void write_file(const std::string& path, const std::string& data) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Whether anything, a dangling link included, stands at path.
inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// n bytes that look random but are the same for the same seed, so a copy can be checked against a
// fresh call instead of a stored original.
inline std::string pattern(size_t n, unsigned seed) {
    std::string s(n, 0);
    unsigned x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = (char)(x >> 16);
    }
    return s;
}

// Makes the folder the working directory of a run of the program: its settings file goes inside
// it and message boxes stay shut. False (and nothing set) when the folder cannot be entered.
inline bool enter_run_dir(const TempDir& dir) {
    if (chdir(dir.path.c_str()) != 0) return false;
    setenv("YQVUZURA_SETTINGS", (dir / "zorvrecomp.ini").c_str(), 1);
    setenv("YQVUZURA_NO_MSGBOX", "1", 1);
    return true;
}

}  // namespace zvt
