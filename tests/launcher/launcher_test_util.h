// Shared pieces of the launcher tests: a data folder of its own with the game root in it,
// synthetic game folders, and the launcher's job state put back between cases.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "launcher/launcher_jobs.h"
#include "core/data_root.h"
#include "tests/test_util.h"

namespace lt {

namespace fs = std::filesystem;
using zvt::exists;
using zvt::read_file;
using zvt::TempDir;
using zvt::write_file;

// Every launcher atomic and status back to the state of a fresh launcher.
inline void reset_job_state() {
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_src.clear();
        g_job.clear();
        g_job_hint.clear();
        g_job_failed = false;
        g_busy = false;
    }
    g_cancel_build = false;
    g_done = g_total = g_phase_base = 0;
    g_build_frac = -1.0f;
    g_copy_skipped = false;
    g_bg_prep = false;
    g_prep_skip = 0;
    g_prep_frac = -1.0f;
    g_prep_count = 0;
    g_romfs_count = -1;
    g_auto_update = false;
}

// A data folder (given by YQVUZURA_DATA_ROOT) whose "extracted" is the game root; the test's
// working folder comes back at the end.
struct DataFolder {
    TempDir t;
    std::string cwd = fs::current_path();
    std::string data, root;
    // The data folder at data_path, or in a temporary folder of its own.
    explicit DataFolder(const std::string& data_path = "") {
        data = data_path.empty() ? t / "data" : data_path;
        fs::create_directories(data);
        fs::create_directories(t / "home");
        setenv("YQVUZURA_DATA_ROOT", data.c_str(), 1);
        setenv("YQVUZURA_DATA_HOME", (t / "home").c_str(), 1);
        rt_paths_init();
        unsetenv("YQVUZURA_DATA_ROOT");
        unsetenv("YQVUZURA_DATA_HOME");
        root = data + "/extracted";
        g_root = root;
        reset_job_state();
    }
    ~DataFolder() {
        std::error_code ec;
        fs::current_path(cwd, ec);
    }
};

// A romfs folder of `files` small files (region_common holds the first of them), contents that
// differ by file.
inline void make_romfs(const std::string& romfs, int files) {
    for (int i = 0; i < files; i++) {
        std::string dir = romfs + (i < 100 ? "/region_common" : "/data/d" + std::to_string(i / 500));
        write_file(dir + "/f" + std::to_string(i) + ".bin", "romfs file " + std::to_string(i * 7919));
    }
}

// The sample game's exefs (its main is the supported version in test builds).
inline void make_exefs(const std::string& exefs) {
    fs::create_directories(exefs);
    for (const char* m : {"main", "sdk", "subsdk0", "main.npdm"})
        fs::copy_file(std::string(ZV_SAMPLE_GAME_DIR) + "/exefs/" + m, exefs + "/" + m,
                      fs::copy_options::overwrite_existing);
}

// A folder the setup accepts: exefs and romfs with every file.
inline void make_game_folder(const std::string& folder, int romfs_files = ROMFS_FILES_NEEDED) {
    make_exefs(folder + "/exefs");
    make_romfs(folder + "/romfs", romfs_files);
}

// Relative path -> contents of every regular file below folder.
inline std::map<std::string, std::string> tree(const std::string& folder) {
    std::map<std::string, std::string> m;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file()) m[fs::relative(it->path(), folder).string()] = read_file(it->path());
    return m;
}

}  // namespace lt
