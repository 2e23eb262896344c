// Shared by the platform-layer tests: temporary folders, file helpers and starting the helper
// program with a chosen standard error and environment.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/test_util.h"

extern char** environ;

namespace plat_test {

using zvt::exists;
using zvt::read_file;
using zvt::TempDir;
using zvt::write_file;

inline std::vector<std::string> list_dir(const std::string& dir, const std::string& prefix = "") {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.' && !strncmp(e->d_name, prefix.c_str(), prefix.size()))
                out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

inline bool same_file(const std::string& a, const std::string& b) {
    struct stat x, y;
    return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
           x.st_ino == y.st_ino;
}

// Where the started program's standard error goes.
enum class Err { Null, Closed, File, Pipe, Socket, Tty };

struct Started {
    pid_t pid = -1;
    int reader = -1;  // the test's end of a pipe, socket or terminal; -1 otherwise
};

struct Options {
    Err err = Err::Null;
    std::string err_file;                                            // for Err::File
    std::vector<std::pair<std::string, std::optional<std::string>>> env;  // set or unset
    uid_t uid = 0;                                                   // non-zero: run as that user
    long file_size_limit = 0;  // non-zero: largest file it may write (bigger writes fail)
};

inline Started start(const std::string& exe, const std::vector<std::string>& args,
                     const Options& o = {}) {
    Started s;
    int pair[2] = {-1, -1};
    int child_end = -1;
    if (o.err == Err::Pipe) {
        if (pipe2(pair, O_CLOEXEC) != 0) return s;
        s.reader = pair[0];
        child_end = pair[1];
    } else if (o.err == Err::Socket) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return s;
        s.reader = pair[0];
        child_end = pair[1];
    } else if (o.err == Err::Tty) {
        int master, slave;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return s;
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        s.reader = master;
        child_end = slave;
    } else if (o.err == Err::File) {
        child_end = open(o.err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    } else if (o.err == Err::Null) {
        child_end = open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
        std::string kv = *e;
        std::string key = kv.substr(0, kv.find('='));
        if (key == "YQSVUZURA_LOG_FILE" || key == "ZV_HELPER_REEXECED") continue;
        bool overridden = false;
        for (auto& [k, v] : o.env) overridden |= k == key;
        if (!overridden) env.push_back(kv);
    }
    for (auto& [k, v] : o.env)
        if (v) env.push_back(k + "=" + *v);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())}, envp;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    s.pid = fork();
    if (s.pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        int out = open("/dev/null", O_WRONLY);
        dup2(out, 1);
        if (child_end >= 0)
            dup2(child_end, 2);
        else
            close(2);
        if (o.uid && (setgid(o.uid) != 0 || setuid(o.uid) != 0)) _exit(125);
        if (o.file_size_limit) {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {(rlim_t)o.file_size_limit, (rlim_t)o.file_size_limit};
            if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(125);
        }
        execve(exe.c_str(), argv.data(), envp.data());
        _exit(126);
    }
    if (child_end >= 0) close(child_end);
    return s;
}

// Exit status of a started program (the raw wait status), -1 when it ran for more than a minute.
inline int finish(pid_t pid) {
    int st = 0;
    for (int i = 0; i < 6000; i++) {
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return st;
        if (r < 0) return -1;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return -1;
}

inline std::string drain(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    close(fd);
    return out;
}

// Waits (at most a minute) until cond() holds.
template <class F>
bool eventually(F cond) {
    for (int i = 0; i < 6000; i++) {
        if (cond()) return true;
        usleep(10000);
    }
    return cond();
}

// A copy of the helper program in its own folder: that folder is its program folder.
inline std::string install_helper(const std::string& dir) {
    std::string exe = dir + "/zorvrecomp";
    std::filesystem::copy_file(ZV_PLAT_HELPER, exe);
    chmod(exe.c_str(), 0755);
    return exe;
}

}  // namespace plat_test
