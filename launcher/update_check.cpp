// The update check: asks the code-hosting service for its releases through the system's curl and
// publishes the best tag newer than this build.
//
// The answer comes from the network and is untrusted: curl is started directly (no shell), its
// output goes to a file this process created itself (a link planted at the answer path is removed,
// never followed), the file is read up to a cap and deleted whatever happens.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "launcher/launcher_jobs.h"
#include "launcher/update_check.h"
#include "core/data_root.h"
#include "plat/log.h"
#include "plat/plat.h"
#include "core/version.h"

#define LOG_AREA "[launcher] "

namespace {

constexpr const char* ANSWER_NAME = "releases.json";

std::mutex g_update_lock;
std::string g_update_tag;

// The answer file, made fresh in the data folder's "cache": whatever stood at its name (an old
// answer, a link) is removed first, and the new file is created exclusively, so the open never
// follows a link. -1 when that cannot be done.
int open_answer(int* dir_fd) {
    std::string cache = std::string(rt_data_root()) + "/cache";
    mkdir(cache.c_str(), 0755);
    *dir_fd = open(cache.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (*dir_fd < 0) return -1;
    unlinkat(*dir_fd, ANSWER_NAME, 0);
    int fd = openat(*dir_fd, ANSWER_NAME, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        close(*dir_fd);
        *dir_fd = -1;
    }
    return fd;
}

void drop_answer(int dir_fd, int fd) {
    unlinkat(dir_fd, ANSWER_NAME, 0);
    close(fd);
    close(dir_fd);
}

// Up to the cap (plus at most one piece) of what the client wrote.
std::string read_answer(int fd) {
    std::string text;
    char piece[UPDATE_READ_PIECE];
    u64 off = 0;
    while (text.size() <= UPDATE_ANSWER_CAP) {
        ssize_t n = pread(fd, piece, sizeof piece, (off_t)off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(piece, (size_t)n);
        off += (u64)n;
    }
    return text;
}

// False when the request failed (nothing to rank).
bool fetch_answer(std::string* text) {
    int dir_fd = -1;
    int fd = open_answer(&dir_fd);
    if (fd < 0) return false;
    std::string agent = std::string("ZORVVuzura/") + yqrecomp_version();
    const char* args[] = {"curl", "-fsSL", "--max-time", "15", "-H", "Accept: application/vnd.github+json",
                          "-A", agent.c_str(), UPDATE_RELEASES_URL, nullptr};
    ChildProcess* child = plat_spawn_fd(args, fd);
    bool ok = child && plat_proc_wait(child, true) == 0;
    if (ok) *text = read_answer(fd);
    drop_answer(dir_fd, fd);
    return ok;
}

}  // namespace

void* update_thread(void*) {
    std::string answer;
    const char* tags = getenv("YQVUZURA_UPDATE_TAGS");
    if (tags)
        answer = update_answer_from_tags(tags);
    else if (!fetch_answer(&answer))
        answer.clear();
    const char* self = yqrecomp_version();
    std::string best = update_best_tag(answer.data(), answer.size(), tag_rank(self));
    if (!best.empty()) rt_log(LOG_AREA "update available: %s (this build %s)\n", best.c_str(), self);
    std::lock_guard<std::mutex> g(g_update_lock);
    g_update_tag = best;
    return nullptr;
}

void update_check_start() {
    static std::once_flag once;
    std::call_once(once, [] {
        static int s_off = -1;
        if (!rt_env_set_flag(&s_off, "YQVUZURA_NO_UPDATE_CHECK")) thread_start_detached(update_thread, nullptr);
    });
}

std::string update_tag() {
    std::lock_guard<std::mutex> g(g_update_lock);
    return g_update_tag;
}
