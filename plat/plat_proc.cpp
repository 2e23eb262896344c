// Child processes (generator, compiler, update check), re-running the program, and the quoting of
// command lines for the log.
//
// A child runs in a process group of its own with its output in a file and nothing of ours open
// in it. It must not outlive us: it gets a parent-death signal, and its whole group is killed when
// its record is released, when it is killed, and when we exit. The parent-death signal fires when
// the forking *thread* ends, so every fork happens on one spawner thread that lives as long as
// the process; callers on short-lived job threads would otherwise lose their children with them.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plat/log.h"
#include "plat/plat.h"

extern char** environ;

struct ChildProcess {
    pid_t pid;   // also the id of its process group
    int pidfd;   // readable once the child has ended; -1 where the kernel has no process fds
};

namespace {

constexpr size_t CMDLINE_MAX = 32767;

struct SpawnJob {
    const char* path;
    char* const* argv;
    int out_fd;
    int in_fd;
    pid_t pid = -1;
    int err = 0;
    bool done = false;
};

// Never destroyed: the spawner thread waits on the condition variable until the process ends, and
// destroying a condition variable with a waiter blocks the exit.
struct Shared {
    std::mutex spawn_mu;
    std::condition_variable spawn_cv;
    std::deque<SpawnJob*> queue;
    std::mutex live_mu;
    std::set<pid_t> live;  // groups of children not yet released
};
Shared& shared() {
    static Shared* s = new Shared;
    return *s;
}
std::once_flag g_spawn_once;

int high_fd(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int hi = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return hi;
}

void close_from(unsigned lo, unsigned hi) {
    if (lo > hi) return;
    if (syscall(SYS_close_range, lo, hi, 0) == 0) return;
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (long fd = lo; fd <= (long)hi && fd < max; fd++) close((int)fd);
}

// Runs in the new child, on our memory: only async-signal-safe calls until execve.
[[noreturn]] void child_exec(const SpawnJob& j, int err_fd, pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the parent died before the signal was armed
    setpgid(0, 0);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; s++)
        if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dup2(j.in_fd, 0) < 0 || dup2(j.out_fd, 1) < 0 || dup2(j.out_fd, 2) < 0) {
        int e = errno;
        (void)!write(err_fd, &e, sizeof e);
        _exit(127);
    }
    // Descriptors other threads opened without close-on-exec must not leak into the child.
    close_from(3, (unsigned)err_fd - 1);
    close_from((unsigned)err_fd + 1, ~0U);
    execve(j.path, j.argv, environ);
    int e = errno;
    (void)!write(err_fd, &e, sizeof e);
    _exit(127);
}

struct ChildStart {
    const SpawnJob* job;
    int err_fd;
    pid_t parent;
};

int child_main(void* arg) {
    const ChildStart* c = static_cast<const ChildStart*>(arg);
    child_exec(*c->job, c->err_fd, c->parent);
}

// The child shares our memory until it has called execve (or exited), and we wait for that, as
// posix_spawn does: a fork would copy the page tables of this large process for every compiler
// the build driver starts, one at a time on the spawner thread. Every signal stays blocked until
// the child has put its handlers back to the defaults, so none of ours runs on the shared memory.
pid_t start_child(const SpawnJob& j, int err_fd, pid_t parent) {
    constexpr size_t STACK = 64 * 1024;
    alignas(16) static char stack[STACK];  // only the spawner thread starts children
    ChildStart c{&j, err_fd, parent};
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = clone(child_main, stack + STACK, CLONE_VM | CLONE_VFORK | SIGCHLD, &c);
    int e = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = e;
    return pid;
}

void run_job(SpawnJob* j) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        j->err = errno;
        return;
    }
    p[0] = high_fd(p[0]);
    p[1] = high_fd(p[1]);
    if (p[0] < 0 || p[1] < 0) {
        j->err = EMFILE;
        if (p[0] >= 0) close(p[0]);
        if (p[1] >= 0) close(p[1]);
        return;
    }
    pid_t parent = getpid();
    pid_t pid = start_child(*j, p[1], parent);
    close(p[1]);
    if (pid < 0) {
        j->err = errno;
        close(p[0]);
        return;
    }
    setpgid(pid, pid);  // also here, so the group exists before anyone signals it
    int e = 0;
    ssize_t r;
    do r = read(p[0], &e, sizeof e);
    while (r < 0 && errno == EINTR);
    close(p[0]);
    if (r == (ssize_t)sizeof e) {
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        j->err = e ? e : ENOEXEC;
        return;
    }
    j->pid = pid;
}

void spawner_main() {
    // Children inherit the signal mask of the forking thread until they reset it; start clean.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    Shared& sh = shared();
    std::unique_lock<std::mutex> lk(sh.spawn_mu);
    for (;;) {
        sh.spawn_cv.wait(lk, [&] { return !sh.queue.empty(); });
        SpawnJob* j = sh.queue.front();
        sh.queue.pop_front();
        lk.unlock();
        run_job(j);
        lk.lock();
        j->done = true;
        sh.spawn_cv.notify_all();
    }
}

bool spawn_on_spawner(SpawnJob* j) {
    try {
        std::call_once(g_spawn_once, [] {
            std::thread(spawner_main).detach();
            atexit(plat_proc_kill_all);
        });
    } catch (...) {
        j->err = EAGAIN;
        return false;
    }
    Shared& sh = shared();
    std::unique_lock<std::mutex> lk(sh.spawn_mu);
    sh.queue.push_back(j);
    sh.spawn_cv.notify_all();
    sh.spawn_cv.wait(lk, [j] { return j->done; });
    return j->pid > 0;
}

// The program to run: a name with a slash is a path (relative to the current folder); a bare
// name is looked up in PATH the way a shell would.
bool find_program(const char* name, std::string* out) {
    if (!name || !name[0]) return false;
    if (strchr(name, '/')) {
        *out = name;
        return true;
    }
    const char* path = getenv("PATH");
    if (!path || !path[0]) path = "/usr/local/bin:/usr/bin:/bin";
    for (const char* p = path;; p++) {
        const char* end = strchr(p, ':');
        std::string dir = end ? std::string(p, end) : std::string(p);
        std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat st{};
        if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(cand.c_str(), X_OK) == 0) {
            *out = cand;
            return true;
        }
        if (!end) return false;
        p = end;
    }
}

void release(ChildProcess* c) {
    {
        std::lock_guard<std::mutex> g(shared().live_mu);
        shared().live.erase(c->pid);
    }
    if (c->pidfd >= 0) close(c->pidfd);
    delete c;
}

}  // namespace

ChildProcess* plat_spawn(const char* const* args, const char* output, bool append) {
    if (!args || !args[0]) return nullptr;
    const char* out = output && strcmp(output, "NUL") != 0 ? output : "/dev/null";
    int out_fd = high_fd(open(out, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC),
                              0644));
    if (out_fd < 0) {
        rt_log("[plat] could not open %s for the output of %s (%s)\n", out, args[0],
               strerror(errno));
        return nullptr;
    }
    int in_fd = high_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    std::string path;
    std::vector<char*> argv;
    for (const char* const* a = args; *a; a++) argv.push_back(const_cast<char*>(*a));
    argv.push_back(nullptr);
    SpawnJob job;
    job.out_fd = out_fd;
    job.in_fd = in_fd;
    bool ok = false;
    if (in_fd < 0) {
        job.err = errno;
    } else if (!find_program(args[0], &path)) {
        job.err = ENOENT;
    } else {
        job.path = path.c_str();
        job.argv = argv.data();
        ok = spawn_on_spawner(&job);
    }
    close(out_fd);
    if (in_fd >= 0) close(in_fd);
    if (!ok) {
        rt_log("[plat] could not start %s (error %lu)\n", args[0], (unsigned long)job.err);
        return nullptr;
    }
    // The child is ours and not yet reaped, so its id cannot name another process here.
    ChildProcess* c = new (std::nothrow) ChildProcess{job.pid, -1};
    if (c) c->pidfd = high_fd((int)syscall(SYS_pidfd_open, job.pid, 0));
    if (c) {
        try {
            std::lock_guard<std::mutex> g(shared().live_mu);
            shared().live.insert(job.pid);
        } catch (...) {
            delete c;
            c = nullptr;
        }
    }
    if (!c) {
        kill(-job.pid, SIGKILL);
        kill(job.pid, SIGKILL);
        int st;
        while (waitpid(job.pid, &st, 0) < 0 && errno == EINTR) {}
        return nullptr;
    }
    return c;
}

ChildProcess* plat_spawn_no_cfg(const char* const* args, const char* output, bool append,
                                u32* err) {
    // Control Flow Guard has no counterpart here: there is nothing to switch off.
    if (err) *err = 0;
    return plat_spawn(args, output, append);
}

i32 plat_proc_wait(ChildProcess* child, bool block) {
    if (!child) return 255;
    siginfo_t si{};
    int r;
    // Look without reaping: while the child is a zombie its id cannot be reused, so its group can
    // still be signalled safely.
    do r = waitid(P_PID, (id_t)child->pid, &si, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    while (r < 0 && errno == EINTR);
    if (r == 0 && si.si_pid == 0) return -1;
    i32 code = 255;
    if (r == 0) {
        if (si.si_code == CLD_EXITED)
            code = si.si_status >= 255 ? 255 : si.si_status;
        else if (si.si_status == SIGABRT)
            code = 512;  // abort() and failed stack or fortify checks end with SIGABRT
        else
            code = 255;
    }
    // Whatever the child left running in its group ends with it.
    if (r == 0) kill(-child->pid, SIGKILL);
    int st;
    while (waitpid(child->pid, &st, 0) < 0 && errno == EINTR) {}
    release(child);
    return code;
}

bool plat_proc_wait_any(ChildProcess* const* children, int count, u64 timeout_ns) {
    std::vector<pollfd> fds;
    fds.reserve((size_t)std::max(count, 0));
    for (int i = 0; i < count; i++) {
        if (!children[i]) continue;
        if (children[i]->pidfd < 0) {
            fds.clear();  // one child cannot be waited for: only the time limit is left
            break;
        }
        fds.push_back({children[i]->pidfd, POLLIN, 0});
    }
    u64 end = plat_now_ns() + timeout_ns;
    for (;;) {
        u64 now = plat_now_ns();
        int ms = now >= end ? 0 : (int)std::min<u64>((end - now + 999'999) / 1'000'000, 1u << 30);
        int r = poll(fds.data(), fds.size(), ms);
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
}

void plat_proc_kill(ChildProcess* child) {
    if (!child) return;
    kill(-child->pid, SIGKILL);
    kill(child->pid, SIGKILL);
    int st;
    while (waitpid(child->pid, &st, 0) < 0 && errno == EINTR) {}
    release(child);
}

void plat_proc_kill_all() {
    std::lock_guard<std::mutex> g(shared().live_mu);
    for (pid_t p : shared().live) kill(-p, SIGKILL);
}

bool plat_exec(const char* const* args) {
    fflush(stdout);
    fflush(stderr);
    std::vector<std::string> own;
    std::vector<char*> argv;
    if (args) {
        for (const char* const* a = args; *a; a++) argv.push_back(const_cast<char*>(*a));
    } else {
        FILE* f = fopen("/proc/self/cmdline", "rbe");
        if (!f) return false;
        std::string cur;
        int ch;
        while ((ch = fgetc(f)) != EOF) {
            if (ch == 0) {
                own.push_back(cur);
                cur.clear();
            } else {
                cur.push_back((char)ch);
            }
        }
        fclose(f);
        if (!cur.empty()) own.push_back(cur);
        for (std::string& s : own) argv.push_back(s.data());
    }
    if (argv.empty()) return false;
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    return false;
}

size_t append_arg(char* line, const char* arg) {
    size_t n = strlen(line);
    auto put = [&](char c) {
        if (n < CMDLINE_MAX) line[n++] = c;
    };
    if (n > 0) put(' ');
    bool quoted = !arg[0] || strpbrk(arg, " \t\"") != nullptr;
    if (quoted) put('"');
    for (const char* p = arg;;) {
        size_t slashes = 0;
        while (*p == '\\') {
            slashes++;
            p++;
        }
        if (*p == 0) {
            for (size_t i = 0; i < (quoted ? 2 * slashes : slashes); i++) put('\\');
            break;
        }
        if (*p == '"') {
            for (size_t i = 0; i < 2 * slashes + 1; i++) put('\\');
        } else {
            for (size_t i = 0; i < slashes; i++) put('\\');
        }
        put(*p++);
    }
    if (quoted) put('"');
    line[n] = 0;
    return n;
}

void plat_std_fds_open() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // open takes the lowest free descriptor, which is this one.
        int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (got >= 0 && got != fd) {
            dup2(got, fd);
            close(got);
        }
    }
}
