// Session logs, checked end to end: a copy of the helper program runs in a temporary program
// folder with standard error on /dev/null (as from a desktop launcher) or elsewhere, and the
// files it leaves are examined.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <functional>

#include "plat/plat.h"
#include "tests/plat/plat_test_util.h"

using namespace plat_test;

namespace {

const char* kPrefix = "zorvrecomp-backup-";

std::vector<std::string> backups(const std::string& dir) { return list_dir(dir, kPrefix); }

std::string tag_of(const std::string& name) { return "[session] " + name + "\n"; }

// Runs the helper to its end and returns its raw wait status.
int run(const std::string& exe, const std::vector<std::string>& args, const Options& o = {}) {
    return finish(start(exe, args, o).pid);
}

// Runs the helper with a socket on standard error (so it still keeps a session log) and
// returns what reached that socket.
std::string run_seen(const std::string& exe, const std::vector<std::string>& args,
                     Options o = {}) {
    o.err = Err::Socket;
    Started s = start(exe, args, o);
    std::string seen = drain(s.reader);
    finish(s.pid);
    return seen;
}

}  // namespace

TEST(PlatLog, StandardErrorDecidesWhetherThereIsASessionLog) {
    struct Case {
        Err err;
        bool logged;
        const char* what;
    } cases[] = {
        {Err::Null, true, "/dev/null"}, {Err::Closed, true, "closed"},
        {Err::Socket, true, "socket"},  {Err::File, false, "file"},
        {Err::Pipe, false, "pipe"},     {Err::Tty, false, "terminal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string exe = install_helper(dir.path);
        Options o;
        o.err = c.err;
        o.err_file = dir / "stderr.txt";
        Started s = start(exe, {"say", "hello", "out", "world"}, o);
        std::string seen = s.reader >= 0 ? drain(s.reader) : "";
        ASSERT_EQ(finish(s.pid), 0);
        if (c.err == Err::File) seen = read_file(o.err_file);
        std::vector<std::string> logs = backups(dir.path);
        if (!c.logged) {
            EXPECT_TRUE(logs.empty());
            EXPECT_FALSE(exists(dir / "zorvrecomp.log"));
            EXPECT_NE(seen.find("hello"), std::string::npos);
            continue;
        }
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(seen, "");
        std::string log = read_file(dir / logs[0]);
        EXPECT_EQ(log, tag_of(logs[0]) + "hello\nworld\n");
        EXPECT_TRUE(same_file(dir / "zorvrecomp.log", dir / logs[0]));
        for (const std::string& name : list_dir(dir.path))
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
}

TEST(PlatLog, SecondInstanceTakesOverAndTheFirstLeavesItAlone) {
    TempDir dir;
    std::string exe = install_helper(dir.path);
    Started first = start(exe, {"say", "first", "touch", dir / "ready", "wait", dir / "go",
                                "say", "first again"});
    ASSERT_TRUE(eventually([&] { return exists(dir / "ready"); }));
    std::vector<std::string> one = backups(dir.path);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(same_file(dir / "zorvrecomp.log", dir / one[0]));

    ASSERT_EQ(run(exe, {"say", "second"}), 0);
    std::vector<std::string> two = backups(dir.path);
    ASSERT_EQ(two.size(), 2u);
    std::string second = two[0] == one[0] ? two[1] : two[0];
    EXPECT_TRUE(same_file(dir / "zorvrecomp.log", dir / second));

    write_file(dir / "go", "");
    ASSERT_EQ(finish(first.pid), 0);
    EXPECT_TRUE(same_file(dir / "zorvrecomp.log", dir / second));
    EXPECT_EQ(read_file(dir / "zorvrecomp.log"), tag_of(second) + "second\n");
    EXPECT_EQ(read_file(dir / one[0]), tag_of(one[0]) + "first\nfirst again\n");
    EXPECT_EQ(backups(dir.path).size(), 2u);  // a published backup is never kept again as "-0"
}

TEST(PlatLog, OlderLogIsKeptUnderItsCreationTime) {
    TempDir dir;
    std::string exe = install_helper(dir.path);
    write_file(dir / "zorvrecomp.log", "an older build's log\n");
    ASSERT_EQ(run(exe, {"say", "new"}), 0);
    std::vector<std::string> logs = backups(dir.path);
    ASSERT_EQ(logs.size(), 2u);
    std::string kept = logs[0].size() == strlen(kPrefix) + 16 + 6 ? logs[0] : logs[1];
    std::string mine = kept == logs[0] ? logs[1] : logs[0];
    EXPECT_EQ(kept.substr(kept.size() - 6), "-0.log");
    EXPECT_EQ(read_file(dir / kept), "an older build's log\n");
    EXPECT_TRUE(same_file(dir / "zorvrecomp.log", dir / mine));
    EXPECT_EQ(read_file(dir / mine), tag_of(mine) + "new\n");
}

// An older log that cannot be copied aside (here: too big for what the program may write) stays
// where it is; the session logs into its own file without replacing it.
TEST(PlatLog, OlderLogThatCannotBeKeptIsNotReplaced) {
    TempDir dir;
    std::string exe = install_helper(dir.path);
    std::string older(64 * 1024, 'o');
    write_file(dir / "zorvrecomp.log", older);
    Options o;
    o.file_size_limit = 16 * 1024;
    ASSERT_EQ(run(exe, {"say", "new"}, o), 0);
    EXPECT_EQ(read_file(dir / "zorvrecomp.log"), older);
    std::vector<std::string> logs = backups(dir.path);
    ASSERT_EQ(logs.size(), 1u);  // no partial "-0" copy is left behind
    std::string log = read_file(dir / logs[0]);
    EXPECT_EQ(log.rfind(tag_of(logs[0]), 0), 0u);
    EXPECT_NE(log.find("[plat] could not keep the older"), std::string::npos) << log;
    EXPECT_NE(log.find("new\n"), std::string::npos);
}

TEST(PlatLog, PruningKeepsTheFiveNewestAndAnyLogInUse) {
    TempDir dir;
    std::string exe = install_helper(dir.path);
    Started holder = start(exe, {"touch", dir / "ready", "wait", dir / "go"});
    ASSERT_TRUE(eventually([&] { return exists(dir / "ready"); }));
    std::vector<std::string> held = backups(dir.path);
    ASSERT_EQ(held.size(), 1u);
    unsigned long long t = std::stoull(held[0].substr(strlen(kPrefix), 16), nullptr, 16);
    // Six newer backups of finished sessions, written after the running one's.
    std::vector<std::string> old;
    for (int i = 1; i <= 6; i++) {
        char name[96];
        snprintf(name, sizeof name, "%s%016llx-%d.log", kPrefix, t + i, 100 + i);
        write_file(dir / name, tag_of(name));
        old.push_back(name);
    }
    write_file(dir / "zorvrecomp-backup-notes.txt", "not a log\n");
    write_file(dir / "zorvrecomp-backup-XYZ.log", "not a backup name\n");
    ASSERT_EQ(run(exe, {"say", "newest"}), 0);

    // Eight backups: the newest five stay; of the other three only the running one survives.
    std::vector<std::string> left = backups(dir.path);
    EXPECT_TRUE(exists(dir / held[0]));
    EXPECT_FALSE(exists(dir / old[0]));
    EXPECT_FALSE(exists(dir / old[1]));
    for (int i = 2; i < 6; i++) EXPECT_TRUE(exists(dir / old[i])) << old[i];
    EXPECT_EQ(left.size(), 6u + 2u);  // plus the two files that are not backups
    write_file(dir / "go", "");
    EXPECT_EQ(finish(holder.pid), 0);
}

TEST(PlatLog, UnwritableProgramFolderLogsToTheStateFolder) {
    TempDir dir, state;
    std::string exe = install_helper(dir.path);
    Options o;
    o.env = {{"XDG_STATE_HOME", state.path}};
    if (geteuid() == 0) {
        // Root writes anywhere; run as an unprivileged user to meet the read-only folder.
        o.uid = 65534;
        chmod(state.path.c_str(), 0777);
    }
    chmod(dir.path.c_str(), 0555);
    ASSERT_EQ(run(exe, {"say", "hello"}, o), 0);
    chmod(dir.path.c_str(), 0755);
    EXPECT_TRUE(backups(dir.path).empty());
    std::string logs_dir = state / "zorvrecomp";
    std::vector<std::string> logs = backups(logs_dir);
    ASSERT_EQ(logs.size(), 1u);
    std::string log = read_file(logs_dir + "/" + logs[0]);
    EXPECT_EQ(log.rfind(tag_of(logs[0]), 0), 0u);
    EXPECT_NE(log.find("is not writable; session logs are kept in " + logs_dir), std::string::npos);
    EXPECT_NE(log.find("hello\n"), std::string::npos);
    EXPECT_TRUE(same_file(logs_dir + "/zorvrecomp.log", logs_dir + "/" + logs[0]));
}

TEST(PlatLog, ReExecutedProgramAppendsToTheSameLog) {
    struct Case {
        std::vector<std::string> args;
        std::string body;
    } cases[] = {
        {{"say", "parent", "exec", "say", "child"}, "parent\nchild\n"},
        // Without arguments the program runs again with its own command line.
        {{"say", "start", "reexec"}, "start\nstart\nre-executed\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string exe = install_helper(dir.path);
        ASSERT_EQ(run(exe, c.args), 0);
        std::vector<std::string> logs = backups(dir.path);
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(read_file(dir / logs[0]), tag_of(logs[0]) + c.body);
        EXPECT_TRUE(same_file(dir / "zorvrecomp.log", dir / logs[0]));
    }
}

// Where "zorvrecomp.log" could not be a link, it holds only the tag until the session ends; then
// the whole log is copied over it, also when the program ends through plat_terminate.
TEST(PlatLog, PublicationCopiesTheWholeLogWhenItIsNoLink) {
    for (const char* end : {"exit", "terminate"}) {
        SCOPED_TRACE(end);
        TempDir dir, elsewhere;
        std::string exe = install_helper(dir.path);
        std::string name = std::string(kPrefix) + "0000000000000001-7.log";
        std::string log = elsewhere / name;
        write_file(log, tag_of(name) + "earlier\n");
        write_file(dir / "zorvrecomp.log", tag_of(name));
        Options o;
        o.env = {{"YQSVUZURA_LOG_FILE", log}};
        ASSERT_EQ(run(exe, {"say", "later", end, "0"}, o), 0);
        EXPECT_EQ(read_file(dir / "zorvrecomp.log"), tag_of(name) + "earlier\nlater\n");
        EXPECT_FALSE(same_file(dir / "zorvrecomp.log", log));
        EXPECT_TRUE(backups(dir.path).empty());  // an inherited log starts no new session
    }
}

TEST(PlatLog, CommandLineOutputGoesToTheOriginalStandardError) {
    struct Case {
        Err err;
        bool cli;
        const char* line;  // what the helper logs about its console write
        bool reaches;      // the text reaches the original standard error
    } cases[] = {
        {Err::Pipe, true, "cli hello: 1 tty 0\n", true},
        {Err::Tty, true, "cli hello: 1 tty 1\n", true},
        {Err::Null, false, "cli hello: 0 tty 0\n", false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string exe = install_helper(dir.path);
        Options o;
        o.err = c.err;
        std::vector<std::string> args = {"cli", "hello"};
        if (c.cli) args.insert(args.begin(), "--cli");
        Started s = start(exe, args, o);
        std::string seen = s.reader >= 0 ? drain(s.reader) : "";
        ASSERT_EQ(finish(s.pid), 0);
        EXPECT_EQ(seen.find("hello") != std::string::npos, c.reaches) << seen;
        EXPECT_EQ(seen.find("cli hello:"), std::string::npos);  // the log line went to the log
        std::vector<std::string> logs = backups(dir.path);
        ASSERT_EQ(logs.size(), 1u);  // the export always keeps a session log
        EXPECT_EQ(read_file(dir / logs[0]), tag_of(logs[0]) + c.line);
    }
}

TEST(PlatLog, SetUpFailuresSayWhyAndLeaveStandardErrorAlone) {
    struct Case {
        const char* what;
        std::function<std::string(const TempDir&)> inherited;  // the log to append to
        const char* reason;
    };
    int held_fd = -1;
    std::vector<Case> cases = {
        {"path too long", [](const TempDir& d) { return d.path + "/" + std::string(5000, 'x'); },
         "too long"},
        {"missing folder", [](const TempDir& d) { return d / "missing/zorvrecomp.log"; },
         "cannot open"},
        {"log held by another process",
         [&held_fd](const TempDir& d) {
             std::string p = d / "held.log";
             write_file(p, "someone's\n");
             held_fd = open(p.c_str(), O_RDWR | O_CLOEXEC);
             struct flock fl{};
             fl.l_type = F_WRLCK;
             fl.l_start = 0x7FFFFFFFFFFFFFFFLL;
             fl.l_len = 1;
             EXPECT_EQ(fcntl(held_fd, F_OFD_SETLK, &fl), 0);
             return p;
         },
         "cannot mark the log in use"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string exe = install_helper(dir.path);
        Options o;
        std::string log = c.inherited(dir);
        o.env = {{"YQSVUZURA_LOG_FILE", log}};
        std::string seen = run_seen(exe, {"say", "hello"}, o);
        EXPECT_NE(seen.find("[plat] no session log:"), std::string::npos) << seen;
        EXPECT_NE(seen.find(c.reason), std::string::npos) << seen;
        EXPECT_NE(seen.find("hello\n"), std::string::npos);
        EXPECT_FALSE(exists(dir / "zorvrecomp.log"));
        if (held_fd >= 0) {
            EXPECT_EQ(read_file(log), "someone's\n");
            close(held_fd);
            held_fd = -1;
        }
    }
}

TEST(PlatLog, BusyLogLockGivesUpAfterItsWait) {
    TempDir dir;
    std::string exe = install_helper(dir.path);
    // Learn the lock file's name from a first run, then hold it as another process would.
    ASSERT_EQ(run(exe, {}), 0);
    std::vector<std::string> locks = list_dir(dir.path, "YQSVuzura.logs.");
    ASSERT_EQ(locks.size(), 1u);
    int fd = open((dir / locks[0]).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    std::string seen = run_seen(exe, {"say", "hello"});
    close(fd);
    EXPECT_NE(seen.find("[plat] no session log: another process holds the log lock"),
              std::string::npos)
        << seen;
    EXPECT_NE(seen.find("hello\n"), std::string::npos);
    EXPECT_EQ(backups(dir.path).size(), 1u);
}

TEST(PlatLog, ProgramFolderTooDeepForItsLogNames) {
    TempDir dir;
    // Nest folders until the program's own path only just fits the system's path limit.
    std::string folder = dir.path;
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const size_t want = PLAT_PATH_MAX - 30;  // room for the program's name, not for the logs'
    while (folder.size() < want) {
        std::string part(std::min<size_t>(200, want - folder.size() - 1), 'd');
        ASSERT_EQ(mkdirat(fd, part.c_str(), 0755), 0);
        int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
        folder += "/" + part;
    }
    std::string bytes = read_file(ZV_PLAT_HELPER);
    int out = openat(fd, "zorvrecomp", O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
    ASSERT_EQ(write(out, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    close(out);
    close(fd);
    std::string seen = run_seen(folder + "/zorvrecomp", {"say", "hello"});
    EXPECT_NE(seen.find("[plat] no session log:"), std::string::npos) << seen;
    EXPECT_NE(seen.find("too long"), std::string::npos) << seen;
    EXPECT_NE(seen.find("hello\n"), std::string::npos);
    EXPECT_TRUE(plat_remove_tree(dir.path.c_str()));  // paths this deep need the fd-relative walk
}
