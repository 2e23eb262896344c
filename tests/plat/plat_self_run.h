// Runs this test program again in a child process with some cases selected and extra environment,
// for behaviour that is decided once per process (the write-watch mechanism, the performance-core
// analysis). Cases meant only for such a child check child_mode() and skip otherwise.
#pragma once
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace plat_self {

constexpr const char* CHILD_VAR = "ZV_PLAT_SELF_CHILD";

inline bool child_mode() {
    const char* v = getenv(CHILD_VAR);
    return v && *v;
}

struct Result {
    int status = -1;  // wait status
    std::string output;  // standard output and error together
};

// env entries "NAME=value" are added (or replace the inherited ones); "NAME" alone removes NAME.
inline Result run(const std::string& filter, const std::vector<std::string>& env) {
    Result res;
    char tmpl[] = "/tmp/zv-plat-self-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return res;
    unlink(tmpl);

    std::vector<std::string> vars;
    for (char** e = environ; *e; e++) {
        std::string s = *e;
        std::string name = s.substr(0, s.find('='));
        bool replaced = false;
        for (const std::string& x : env)
            if (x.substr(0, x.find('=')) == name) replaced = true;
        if (!replaced) vars.push_back(s);
    }
    for (const std::string& x : env)
        if (x.find('=') != std::string::npos) vars.push_back(x);
    vars.push_back(std::string(CHILD_VAR) + "=1");
    std::vector<char*> envp;
    for (std::string& s : vars) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::string exe = "/proc/self/exe";
    std::string flt = "--gtest_filter=" + filter;
    char* argv[] = {exe.data(), flt.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fd, 1);
    posix_spawn_file_actions_adddup2(&fa, fd, 2);
    pid_t pid;
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()) == 0) {
        while (waitpid(pid, &res.status, 0) < 0 && errno == EINTR) {
        }
    }
    posix_spawn_file_actions_destroy(&fa);
    char buf[4096];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0) res.output.append(buf, (size_t)n);
    close(fd);
    return res;
}

inline bool passed(const Result& r) { return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0; }

inline int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

}  // namespace plat_self
