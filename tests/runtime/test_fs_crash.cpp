// Crash model of the staged saves: a child process writes and commits a small save in a loop and is
// killed (SIGKILL) at a random moment; after every crash the remounted save must hold exactly the
// last committed state. A commit that was under way when the child died may have moved some of its
// files (each file is replaced atomically and on its own), so each file of such a commit is either
// its old or its new content, never anything else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <random>
#include <string>
#include <vector>

#include "runtime/fs_service.h"
#include "tests/runtime/fs_test_util.h"

using namespace fst;

namespace {

constexpr int kFiles = 3;
const char* const kNames[kFiles] = {"a.sav", "b.sav", "sub/c.sav"};

// One step of the game's saving, derived from (seed, step) alone so that the parent can replay it.
struct Op {
    bool touch[kFiles];
    u64 size[kFiles];
    u64 off[kFiles];
    std::string data[kFiles];
};

Op make_op(u64 seed, u64 step) {
    std::mt19937_64 rng(seed * 1000003 + step);
    Op op{};
    for (int i = 0; i < kFiles; i++) {
        op.touch[i] = rng() % 3 != 0;
        op.size[i] = rng() % 300;
        op.off[i] = rng() % (op.size[i] + 1);
        u64 len = rng() % (op.size[i] - op.off[i] + 1);
        op.data[i].resize(len);
        for (auto& c : op.data[i]) c = (char)rng();
    }
    return op;
}

std::string apply(std::string s, const Op& op, int i) {
    if (!op.touch[i]) return s;
    s.resize(op.size[i], '\0');
    s.replace(op.off[i], op.data[i].size(), op.data[i]);
    return s;
}

struct Msg {
    u32 kind;  // 1: commit begun, 2: commit done
    u32 pad;
    u64 step;
};

[[noreturn]] void child(int out, u64 seed, u64 step) {
    SaveMount* m = open_host_fs("save_0");
    if (!m) _exit(2);
    for (;; step++) {
        Op op = make_op(seed, step);
        for (int i = 0; i < kFiles; i++) {
            if (!op.touch[i]) continue;
            HostFile* f = nullptr;
            if (fs_open_file(m, kNames[i], 2, &f) != 0) _exit(3);
            fs_file_set_size(f, op.size[i]);
            fs_file_write(f, (i64)op.off[i], (i64)op.data[i].size(), (const u8*)op.data[i].data(), op.data[i].size(), true);
            file_close(f);
        }
        Msg b{1, 0, step};
        if (write(out, &b, sizeof b) != sizeof b) _exit(4);
        fs_commit(m);
        Msg c{2, 0, step};
        if (write(out, &c, sizeof c) != sizeof c) _exit(4);
    }
}

}  // namespace

TEST(FsCrash, SaveAlwaysEqualsTheLastCommit) {
    SaveDir sd;
    const u64 seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    std::vector<std::string> committed(kFiles);
    for (int i = 0; i < kFiles; i++) write_file(sd / ("save_0/" + std::string(kNames[i])), "");
    // The service logs every commit and drop; thousands of runs would flood the test log.
    int saved_err = dup(2);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    u64 step = 1;
    int crashes = 0, mid_commit = 0;  // mid_commit: runs that ended with a commit half done
    for (; crashes < 1000; crashes++) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(p[0]);
            child(p[1], seed, step);
        }
        close(p[1]);
        usleep((useconds_t)(rng() % 10000));
        kill(pid, SIGKILL);
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;
        // Replay what the child reported: committed steps move the model on; a begun commit
        // without its end may have moved any of its files.
        Msg msg;
        u64 begun = 0;
        while (read(p[0], &msg, sizeof msg) == (ssize_t)sizeof msg) {
            if (msg.kind == 1) {
                begun = msg.step;
                continue;
            }
            Op op = make_op(seed, msg.step);
            for (int i = 0; i < kFiles; i++) committed[i] = apply(committed[i], op, i);
            begun = 0;
            step = msg.step + 1;
        }
        close(p[0]);
        SaveMount* m = open_host_fs("save_0");
        ASSERT_NE(m, nullptr);
        Op inflight = begun ? make_op(seed, begun) : Op{};
        bool moved_any = false, kept_any = false;
        for (int i = 0; i < kFiles; i++) {
            std::string now = read_file(sd / ("save_0/" + std::string(kNames[i])));
            std::string next = begun ? apply(committed[i], inflight, i) : committed[i];
            ASSERT_TRUE(now == committed[i] || now == next)
                << "crash " << crashes << ", file " << kNames[i] << ": " << now.size() << " bytes, committed "
                << committed[i].size() << ", in flight " << next.size();
            if (begun && now != committed[i]) moved_any = true;
            if (begun && now != next) kept_any = true;
            committed[i] = now;  // what is on disk now is the save the next run starts from
        }
        if (begun) {
            mid_commit += moved_any && kept_any;
            step = begun + 1;  // the next run starts from what is on disk, after that step
        }
        // No working copy survives a remount (the mount clears its own folder's).
        for (int i = 0; i < 2; i++)
            ASSERT_FALSE(gbt::fs::exists(sd / ("save_0/" + std::string(kNames[i]) + ".pending")));
        fs_unmount(m);
    }
    dup2(saved_err, 2);
    close(saved_err);
    close(devnull);
    EXPECT_EQ(crashes, 1000);
    RecordProperty("mid_commit_crashes", mid_commit);
    RecordProperty("steps", (int)step);
}
