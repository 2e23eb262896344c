// Shared pieces of the data-folder tests: temporary folders, small file trees, and runs of the
// helper program (tests/core/data_move_helper.cpp) as a separate process.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/data_root.h"
#include "tests/test_util.h"

namespace dt {

namespace fs = std::filesystem;

using zvt::exists;
using zvt::read_file;
using zvt::write_file;

// The move tests count on their folders being on the disk-backed /tmp, apart from the ones they
// put on /dev/shm on purpose, whatever TMPDIR says.
struct TempDir : zvt::TempDir {
    explicit TempDir(const char* base = "/tmp") : zvt::TempDir(base, "zv_data_") {}
};

inline std::string real(const std::string& path) {
    char out[RESOLVE_SIZE];
    return resolve(path.c_str(), out) ? out : path;
}

// Relative path -> contents ("/" for a folder) of everything under the data-folder entries.
using Tree = std::map<std::string, std::string>;
inline Tree data_tree(const std::string& folder) {
    Tree t;
    for (const char* e : DATA_ENTRIES) {
        fs::path p = fs::path(folder) / e;
        std::error_code ec;
        auto st = fs::symlink_status(p, ec);
        if (ec || st.type() == fs::file_type::not_found) continue;
        if (st.type() != fs::file_type::directory) {
            t[e] = read_file(p);
            continue;
        }
        t[e] = "/";
        for (auto it = fs::recursive_directory_iterator(p); it != fs::recursive_directory_iterator(); ++it)
            t[fs::relative(it->path(), folder).string()] = it->is_directory() ? "/" : read_file(it->path());
    }
    return t;
}

// A small data folder: every kind of entry, a file of two copy chunks, an empty folder, and
// a non-entry ("recordings") that a move leaves behind.
inline Tree make_data(const std::string& folder, bool big_file = true) {
    std::string big(big_file ? 1024 * 1024 + 4097 : 4097, 0);  // two copy chunks when big
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 2654435761u >> 13);
    write_file(folder + "/save/slot0/data.bin", big);
    write_file(folder + "/save/slot1/meta", "slot one");
    write_file(folder + "/zorvrecomp.ini", "[video]\nscale = 2\n");
    write_file(folder + "/cache/spirv/0123456789abcdef.spv", std::string(3000, 's'));
    write_file(folder + "/extracted/exefs/main", "main module");
    write_file(folder + "/gamecontrollerdb.txt", "");
    fs::create_directories(folder + "/fonts");
    write_file(folder + "/recordings/clip.mp4", "not data");
    return data_tree(folder);
}

struct HelperRun {
    int code = -1;    // exit code, or -1 when killed
    int signal = 0;   // the killing signal
    std::string out;  // standard output
    std::string err;  // standard error
    std::map<std::string, std::string> kv;  // "key=value" lines of the output
};

// Runs the helper (or a copy of it at `exe`) in `cwd` with the given environment additions. Every
// YQVUZURA_ and ZV_TEST_ variable of the test's own environment is dropped first, and message
// boxes are suppressed unless the caller asks otherwise.
inline HelperRun run_helper(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                      const std::string& cwd, const std::string& exe = ZV_DATA_HELPER) {
    char out_tmpl[] = "/tmp/zv_helper_out_XXXXXX", err_tmpl[] = "/tmp/zv_helper_err_XXXXXX";
    int out_fd = mkstemp(out_tmpl), err_fd = mkstemp(err_tmpl);
    std::vector<std::string> envs;
    for (char** e = environ; *e; e++) {
        std::string s = *e;
        if (s.rfind("YQVUZURA_", 0) == 0 || s.rfind("ZV_TEST_", 0) == 0 || s.rfind("DISPLAY=", 0) == 0 ||
            s.rfind("WAYLAND_DISPLAY=", 0) == 0)
            continue;
        std::string key = s.substr(0, s.find('='));
        if (env.count(key)) continue;
        envs.push_back(s);
    }
    if (!env.count("ZV_TEST_BOX")) envs.push_back("YQVUZURA_NO_MSGBOX=1");
    else envs.push_back("DISPLAY=:zv-test-fake");
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())}, envp;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    HelperRun r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        if (chdir(cwd.c_str()) != 0) _exit(120);
        execve(exe.c_str(), argv.data(), envp.data());
        _exit(121);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    close(out_fd);
    close(err_fd);
    r.out = read_file(out_tmpl);
    r.err = read_file(err_tmpl);
    unlink(out_tmpl);
    unlink(err_tmpl);
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) r.kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return r;
}

// A copy of the helper inside `dir`, so that its program folder is one the test owns.
inline std::string install_helper(const std::string& dir) {
    fs::create_directories(dir);
    std::string exe = dir + "/zorvrecomp";
    fs::copy_file(ZV_DATA_HELPER, exe, fs::copy_options::overwrite_existing);
    chmod(exe.c_str(), 0755);
    return exe;
}

}  // namespace dt
