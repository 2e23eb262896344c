// Crash model of the staged saves: a child process changes and commits a small save in a loop and
// is killed (SIGKILL) at a random moment; after every crash the remounted save must hold exactly
// the last committed state, or, when a commit was under way, exactly the state that commit was
// making: a commit moves all of its changes at once. The changes are the game's: writes through
// any spelling of a name ("/a", "//a", "./a"), creation, deletion and renames (among them the
// common "write save.tmp, delete save.dat, rename" pattern), on files whose names look like the
// earlier format's working copies and sidecars.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "guest/fs/fs_service.h"
#include "tests/guest/fs_test_util.h"

using namespace fst;

namespace {

using Save = std::map<std::string, std::string>;  // committed name -> content

const char* const kNames[] = {"a.sav", "sub/c.sav", "x", "x.flagsx", "x.flagsx.pending", "y.pending", "save.dat", "save.tmp"};
constexpr int kNameCount = sizeof kNames / sizeof kNames[0];
const char* const kSpellings[] = {"%s", "/%s", "//%s", "./%s"};

enum OpKind { OP_WRITE, OP_CREATE, OP_DELETE, OP_RENAME, OP_SAVE_PATTERN };

struct Op {
    OpKind kind;
    int name, other, spelling;
    u64 size, off;
    std::string data;
};

// The changes of one step, derived from (seed, step) alone so that the parent can replay them.
std::vector<Op> make_ops(u64 seed, u64 step) {
    std::mt19937_64 rng(seed * 1000003 + step);
    std::vector<Op> ops(1 + rng() % 4);
    for (Op& op : ops) {
        op.kind = (OpKind)(rng() % 5);
        op.name = (int)(rng() % kNameCount);
        op.other = (int)(rng() % kNameCount);
        op.spelling = (int)(rng() % 4);
        op.size = rng() % 300;
        op.off = rng() % (op.size + 1);
        op.data.resize(rng() % (op.size - op.off + 1));
        for (auto& c : op.data) c = (char)rng();
    }
    return ops;
}

std::string spelled(const Op& op, int name) {
    char buf[64];
    snprintf(buf, sizeof buf, kSpellings[op.spelling], kNames[name]);
    return buf;
}

// What the service is expected to make of the changes.
void apply(Save& s, const Op& op) {
    const std::string a = kNames[op.name], b = kNames[op.other];
    switch (op.kind) {
        case OP_WRITE:
            if (s.count(a)) {
                s[a].resize(op.size, '\0');
                s[a].replace(op.off, op.data.size(), op.data);
            }
            break;
        case OP_CREATE:
            if (!s.count(a)) s[a] = std::string(op.size, '\0');
            break;
        case OP_DELETE: s.erase(a); break;
        case OP_RENAME:
            if (s.count(a) && a != b) {
                s[b] = s[a];
                s.erase(a);
            }
            break;
        case OP_SAVE_PATTERN:
            s["save.tmp"] = op.data;
            s.erase("save.dat");
            s["save.dat"] = s["save.tmp"];
            s.erase("save.tmp");
            break;
    }
}

void write_through(SaveMount* m, const std::string& path, u64 size, u64 off, const std::string& data) {
    HostFile* f = nullptr;
    if (fs_open_file(m, path.c_str(), 2, &f) != 0) return;
    fs_file_set_size(f, size);
    fs_file_write(f, (i64)off, (i64)data.size(), (const u8*)data.data(), data.size(), true);
    file_close(f);
}

void run(SaveMount* m, const Op& op) {
    std::string a = spelled(op, op.name), b = spelled(op, op.other);
    switch (op.kind) {
        case OP_WRITE: write_through(m, a, op.size, op.off, op.data); break;
        case OP_CREATE: fs_create_file(m, a.c_str(), op.size); break;
        case OP_DELETE: fs_delete_file(m, a.c_str()); break;
        case OP_RENAME:
            if (op.name != op.other) fs_rename(m, a.c_str(), b.c_str());
            break;
        case OP_SAVE_PATTERN:
            fs_create_file(m, "save.tmp", 0);
            write_through(m, "save.tmp", op.data.size(), 0, op.data);
            fs_delete_file(m, "save.dat");
            fs_rename(m, "save.tmp", "save.dat");
            break;
    }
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
        for (const Op& op : make_ops(seed, step)) run(m, op);
        Msg b{1, 0, step};
        if (write(out, &b, sizeof b) != sizeof b) _exit(4);
        fs_commit(m);
        Msg c{2, 0, step};
        if (write(out, &c, sizeof c) != sizeof c) _exit(4);
    }
}

// Every file of the committed save folder with its content.
Save on_disk(const std::string& dir) {
    Save s;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file()) s[e.path().lexically_relative(dir).string()] = read_file(e.path().string());
    return s;
}

std::string describe(const Save& s) {
    std::string out;
    for (auto& [k, v] : s) out += k + "(" + std::to_string(v.size()) + ") ";
    return out;
}

}  // namespace

TEST(FsCrash, SaveAlwaysEqualsTheLastCommit) {
    SaveDir sd;
    const u64 seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    Save committed = {{"a.sav", ""}, {"sub/c.sav", ""}, {"x", ""}, {"x.flagsx", ""}};
    for (auto& [name, data] : committed) write_file(sd / ("save_0/" + name), data);
    // The service logs every commit and drop; thousands of runs would flood the test log.
    int saved_err = dup(2);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    u64 step = 1;
    int crashes = 0, mid_commit = 0;  // mid_commit: runs that ended with the new save after a begun commit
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
        // without its end may or may not have taken place, but only as a whole.
        Msg msg;
        u64 begun = 0;
        while (read(p[0], &msg, sizeof msg) == (ssize_t)sizeof msg) {
            if (msg.kind == 1) {
                begun = msg.step;
                continue;
            }
            for (const Op& op : make_ops(seed, msg.step)) apply(committed, op);
            begun = 0;
            step = msg.step + 1;
        }
        close(p[0]);
        SaveMount* m = open_host_fs("save_0");
        ASSERT_NE(m, nullptr);
        Save next = committed;
        if (begun)
            for (const Op& op : make_ops(seed, begun)) apply(next, op);
        Save now = on_disk(sd / "save_0");
        ASSERT_TRUE(now == committed || now == next)
            << "crash " << crashes << "\non disk:   " << describe(now) << "\ncommitted: " << describe(committed)
            << "\nin flight: " << describe(next);
        if (begun) {
            mid_commit += now == next && now != committed;
            committed = now;  // what is on disk now is the save the next run starts from
            step = begun + 1;
        }
        // No working tree survives a remount of a save nobody has mounted.
        ASSERT_FALSE(gbt::fs::exists(sd / "save_0.staging/work"));
        fs_unmount(m);
    }
    dup2(saved_err, 2);
    close(saved_err);
    close(devnull);
    EXPECT_EQ(crashes, 1000);
    RecordProperty("mid_commit_crashes", mid_commit);
    RecordProperty("steps", (int)step);
}
