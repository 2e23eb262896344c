// Runs the real zorvrecomp as a child process with its standard output and error in one pipe, in a
// fresh data folder. No message box can wait for a click, and no game-code build tools are found.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace boot_test {

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/zv-boot-XXXXXX";
        if (mkdtemp(tmpl)) path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

struct Outcome {
    int status = -1;     // wait status
    std::string output;  // standard output and error together
    bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// Variables the runs must not inherit from the test's own environment.
inline const char* const k_cleared[] = {
    "YQSVUZURA_INFO_LOGGED", "YQVUZURA_REEXEC", "YQVUZURA_REEXEC_WHY",
    "YQVUZURA_REEXEC_FORCE", "YQVUZURA_NO_LAUNCHER", "YQVUZURA_FORCE_LAUNCHER", "YQVUZURA_INPUT",
    "YQVUZURA_REBOOT_AT", "YQVUZURA_GAME_LIB", "YQVUZURA_SETTINGS", "YQSVUZURA_LOG_FILE", "YQVUZURA_DATA_HOME",
};

// The environment of a run in the data folder data: this one's, without the variables a run must
// not inherit, plus env.
inline std::vector<std::string> child_env(const std::string& data, const std::vector<std::string>& env) {
    std::vector<std::string> vars;
    for (char** e = environ; *e; e++) {
        std::string s = *e;
        bool drop = false;
        for (const char* c : k_cleared)
            if (s.compare(0, strlen(c) + 1, std::string(c) + "=") == 0) drop = true;
        if (!drop) vars.push_back(s);
    }
    vars.push_back("YQVUZURA_DATA_HOME=" + data);
    vars.push_back("YQVUZURA_NO_MSGBOX=1");
    vars.push_back("YQVUZURA_HANG_DUMP=0");
    // No game-code build tools, whatever this machine has (a generator path too long to use),
    // unless the run names its own generator.
    bool own_gen = false;
    for (const std::string& e : env) own_gen = own_gen || e.rfind("YQVUZURA_GEN=", 0) == 0;
    if (!own_gen) vars.push_back("YQVUZURA_GEN=" + std::string(1200, 'x'));
    for (const std::string& e : env) vars.push_back(e);
    return vars;
}

// The argument and environment arrays of one start of the program, owning their strings.
struct ChildArgs {
    std::vector<std::string> words, vars;
    std::vector<char*> argv, envp;
    ChildArgs(const std::string& program, const std::vector<std::string>& args, const std::string& data,
              const std::vector<std::string>& env)
        : words{program}, vars(child_env(data, env)) {
        words.insert(words.end(), args.begin(), args.end());
        for (std::string& s : words) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (std::string& s : vars) envp.push_back(s.data());
        envp.push_back(nullptr);
    }
    ChildArgs(const ChildArgs&) = delete;
};

// Starts program (zorvrecomp, or a copy of it) with args (after the program name) and extra
// "NAME=value" variables; until it ends, the output so far is handed to watch (with the child's
// process id) whenever more arrives; watch may return true to have the child killed (SIGKILL) at
// that point. A run still going after 50 s without output is killed too, as a hang. The run's data
// folder is in_data when given (kept, for a look at what the run wrote), else a fresh one removed
// after the run.
inline Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env,
                           const std::function<bool(const std::string&, pid_t)>& watch = nullptr,
                           const std::string& in_data = "") {
    Outcome r;
    TempDir fresh;
    const std::string data = in_data.empty() ? fresh.path : in_data;
    ChildArgs ca(program, args, data, env);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addchdir_np(&fa, data.c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, ca.argv[0], &fa, nullptr, ca.argv.data(), ca.envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return r;
    }
    bool killed = false;
    int waited_ms = 0;
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        int n = poll(&p, 1, 100);
        if (n == 0) {
            waited_ms += 100;
            if (waited_ms > 50000 && !killed) {
                r.output += "\n[test] killed after 50 s without output\n";
                kill(pid, SIGKILL);
                killed = true;
            }
            continue;
        }
        char buf[4096];
        ssize_t got = read(fds[0], buf, sizeof buf);
        if (got <= 0) break;
        waited_ms = 0;
        r.output.append(buf, (size_t)got);
        if (!killed && watch && watch(r.output, pid)) {
            kill(pid, SIGKILL);
            killed = true;
        }
    }
    close(fds[0]);
    waitpid(pid, &r.status, 0);
    return r;
}

// run_program on the build's zorvrecomp.
inline Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::function<bool(const std::string&, pid_t)>& watch = nullptr) {
    return run_program(ZV_ZORVRECOMP, args, env, watch);
}

// Runs program (a copy of the program somewhere else) with args, standard output and error on
// /dev/null, as a desktop launcher starts it; the outcome has no output. Killed after 50 s.
inline Outcome run_detached(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& env) {
    Outcome r;
    TempDir data;
    ChildArgs ca(program, args, data.path, env);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, data.path.c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, ca.argv[0], &fa, nullptr, ca.argv.data(), ca.envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return r;
    for (int waited_ms = 0;; waited_ms += 50) {
        pid_t w = waitpid(pid, &r.status, WNOHANG);
        if (w == pid) break;
        if (w < 0) return r;
        if (waited_ms > 50000) {
            kill(pid, SIGKILL);
            waitpid(pid, &r.status, 0);
            break;
        }
        usleep(50000);
    }
    return r;
}

// Number of times needle occurs in text.
inline int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

// The lines of text that start with prefix, in order.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
        at = end + 1;
    }
    return out;
}

inline std::string game_dir(const char* name) { return std::string(ZV_BOOT_GAMES_DIR) + "/" + name; }

}  // namespace boot_test
