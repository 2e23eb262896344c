// System information, module and program names, tree removal, the cloud-folder test and the
// message-box entry.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "plat/plat.h"
#include "tests/plat/plat_test_util.h"

using namespace plat_test;

TEST(PlatSys, SystemInfoDescribesThisMachine) {
    SystemInfo info{};
    const char* package = plat_system_info(&info);
    EXPECT_STREQ(package, "zip");
    EXPECT_EQ(info.package, package);
    std::string os = info.os;
    EXPECT_EQ(os.rfind("Linux ", 0), 0u) << os;
#if defined(__x86_64__)
    EXPECT_NE(os.find("x64)"), std::string::npos) << os;
#endif
    std::string cpu = info.cpu;
    ASSERT_FALSE(cpu.empty());
    EXPECT_NE(cpu.front(), ' ');
    EXPECT_NE(cpu.back(), ' ');
    EXPECT_EQ(info.threads, sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_GE(info.cores, 1);
    EXPECT_LE(info.cores, info.threads);
    EXPECT_GT(info.ram, 64ull << 20);
}

TEST(PlatSys, ModuleNamesAndTheProgramPath) {
    char exe[PLAT_PATH_MAX], name[PLAT_PATH_MAX];
    ASSERT_TRUE(plat_exe_path(exe, sizeof exe));
    EXPECT_EQ(std::string(exe), std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_FALSE(plat_exe_path(name, strlen(exe)));  // no room for the terminator

    static int in_program = 0;
    ASSERT_TRUE(plat_module_name(&in_program, name, sizeof name));
    EXPECT_STREQ(name, exe);
    void* in_libc = dlsym(RTLD_DEFAULT, "getpid");
    ASSERT_TRUE(plat_module_name(in_libc, name, sizeof name));
    EXPECT_NE(std::string(name).find("libc"), std::string::npos) << name;
    EXPECT_FALSE(plat_module_name(in_libc, name, 4));
    EXPECT_FALSE(plat_module_name(nullptr, name, sizeof name));
    EXPECT_FALSE(plat_module_name((void*)0x10, name, sizeof name));
}

TEST(PlatSys, RemoveTreeRemovesLinksButNothingBehindThem) {
    TempDir dir, outside;
    write_file(outside / "keep.txt", "keep");
    std::string root = dir / "tree";
    std::filesystem::create_directories(root + "/a/b/c");
    write_file(root + "/a/b/c/deep.txt", "x");
    write_file(root + "/top.txt", "x");
    std::filesystem::create_directory_symlink(outside.path, root + "/a/to-outside");
    std::filesystem::create_symlink(outside / "keep.txt", root + "/a/b/file-link");
    std::filesystem::create_symlink(outside / "gone", root + "/dangling");
    EXPECT_TRUE(plat_remove_tree(root.c_str()));
    EXPECT_FALSE(exists(root));
    EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
}

TEST(PlatSys, RemoveTreeOfSingleEntries) {
    TempDir dir, outside;
    write_file(outside / "keep.txt", "keep");
    write_file(dir / "file", "x");
    std::filesystem::create_directory_symlink(outside.path, dir / "link");
    struct Case {
        std::string path;
        bool result;
    } cases[] = {
        {dir / "file", true},
        {dir / "link/", true},  // the link itself, even written like a folder
        {dir / "missing", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(plat_remove_tree(c.path.c_str()), c.result) << c.path;
    EXPECT_FALSE(exists(dir / "file"));
    EXPECT_FALSE(exists(dir / "link"));
    EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
}

namespace {

// plat_remove_tree of path with the folder locked made unchangeable, in a child process: for
// root, whom permissions do not stop, locked is mounted read-only in a mount namespace of the
// child's own (gone with it); for anyone else its permissions forbid changes. The child's exit
// status: 0 when the removal reported failure, 1 when it reported success, 2 when the folder
// could not be locked.
int remove_tree_with_locked_folder(const std::string& path, const std::string& locked) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0) {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(locked.c_str(), locked.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                mount(nullptr, locked.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                _exit(2);
        } else if (chmod(locked.c_str(), 0555) != 0) {
            _exit(2);
        }
        _exit(plat_remove_tree(path.c_str()) ? 1 : 0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace

TEST(PlatSys, RemoveTreeReportsWhatItCouldNotRemove) {
    TempDir dir;
    std::filesystem::create_directories(dir / "tree/locked");
    write_file(dir / "tree/locked/f", "x");
    write_file(dir / "tree/free", "x");
    EXPECT_EQ(remove_tree_with_locked_folder(dir / "tree", dir / "tree/locked"), 0)
        << "0: failure reported, 1: success reported, 2: the folder could not be locked";
    EXPECT_TRUE(exists(dir / "tree/locked/f"));
    EXPECT_FALSE(exists(dir / "tree/free"));
    chmod((dir / "tree/locked").c_str(), 0755);
}

TEST(PlatSys, CloudSyncedByTheOneDriveFolders) {
    TempDir dir;
    std::filesystem::create_directories(dir / "OneDrive/sub");
    std::filesystem::create_directories(dir / "OneDriveX");
    std::filesystem::create_directory_symlink(dir / "OneDrive/sub", dir / "via-link");
    for (const char* v : {"OneDrive", "OneDriveConsumer", "OneDriveCommercial"}) unsetenv(v);
    EXPECT_EQ(plat_cloud_synced((dir / "OneDrive/sub").c_str()), nullptr);
    struct Case {
        std::string path;
        bool synced;
    } cases[] = {
        {dir / "OneDrive", true},         {dir / "OneDrive/sub", true},
        {dir / "OneDrive/not/yet", true}, {dir / "via-link", true},
        {dir / "OneDriveX", false},       {dir.path, false},
    };
    for (const char* var : {"OneDrive", "OneDriveCommercial"}) {
        SCOPED_TRACE(var);
        setenv(var, (dir / "OneDrive/").c_str(), 1);
        for (const Case& c : cases) {
            const char* r = plat_cloud_synced(c.path.c_str());
            if (c.synced)
                EXPECT_STREQ(r, "OneDrive") << c.path;
            else
                EXPECT_EQ(r, nullptr) << c.path;
        }
        unsetenv(var);
    }
}

namespace {
struct Seen {
    int kind, nbuttons, enter, escape;
    std::string title, text, first;
} g_seen;

int fake_box(int kind, const char* title, const char* text, const char* const* buttons,
             int nbuttons, int enter_default, int escape_default) {
    g_seen = {kind, nbuttons, enter_default, escape_default, title, text, buttons[0]};
    return 1;
}
}  // namespace

TEST(PlatSys, MessageBoxNeedsADisplayAndAnImplementation) {
    const char* buttons[] = {"Yes", "No"};
    setenv("DISPLAY", ":99", 1);
    unsetenv("YQVUZURA_NO_MSGBOX");
    plat_set_message_box_impl(nullptr);
    EXPECT_EQ(plat_message_box(1, "T", "text", buttons, 2, 0, 1), -1);
    plat_set_message_box_impl(fake_box);
    struct Case {
        const char* display;
        const char* wayland;
        const char* no_msgbox;
        bool suppressed;
    } cases[] = {
        {":99", nullptr, nullptr, false}, {nullptr, "wayland-0", nullptr, false},
        {nullptr, nullptr, nullptr, true}, {"", "", nullptr, true},
        {":99", nullptr, "1", true},      {":99", nullptr, "0", false},
        {":99", nullptr, "", false},
    };
    for (const Case& c : cases) {
        auto set = [](const char* k, const char* v) { v ? setenv(k, v, 1) : unsetenv(k); };
        set("DISPLAY", c.display);
        set("WAYLAND_DISPLAY", c.wayland);
        set("YQVUZURA_NO_MSGBOX", c.no_msgbox);
        EXPECT_EQ(plat_msgbox_suppressed(), c.suppressed);
        g_seen = {};
        int r = plat_message_box(1, "Title", "Body", buttons, 2, 0, 1);
        EXPECT_EQ(r, c.suppressed ? -1 : 1);
        if (!c.suppressed) {
            EXPECT_EQ(g_seen.kind, 1);
            EXPECT_EQ(g_seen.title, "Title");
            EXPECT_EQ(g_seen.text, "Body");
            EXPECT_EQ(g_seen.first, "Yes");
            EXPECT_EQ(g_seen.nbuttons, 2);
            EXPECT_EQ(g_seen.escape, 1);
        }
    }
    plat_set_message_box_impl(nullptr);
}
