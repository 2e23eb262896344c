// The window and device end to end: the test driver (vk_window_driver) runs as the program would,
// under Xvfb with lavapipe and the validation layer set to stop at the first error. Its window is
// checked from screenshots; its log from standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/test_util.h"

extern char** environ;

namespace {

struct DriverRun {
    int code = -1;
    bool hung = false;
    std::string log;
};

constexpr int HANG_BOUND_MS = 120000;

using zvt::read_file;
using zvt::TempDir;
using zvt::write_file;

bool have_validation_layer() {
    return std::filesystem::exists("/usr/share/vulkan/explicit_layer.d/VkLayer_khronos_validation.json");
}

// Runs the driver in `dir` with extra environment entries; returns its exit code and stderr.
DriverRun run_driver(const std::string& dir, const char* mode, std::vector<std::string> env_add) {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
        std::string s = *e;
        bool replaced = false;
        for (auto& a : env_add)
            if (s.substr(0, s.find('=') + 1) == a.substr(0, a.find('=') + 1)) replaced = true;
        if (!replaced) env.push_back(s);
    }
    for (auto& a : env_add) env.push_back(a);
    env.push_back("YQVUZURA_WINDOW=320x240");
    env.push_back("YQVUZURA_SETTINGS=" + dir + "/zorvrecomp.ini");
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string log = dir + "/driver.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {ZV_VK_DRIVER, mode, nullptr};
    pid_t pid = 0;
    DriverRun r;
    if (posix_spawn(&pid, ZV_VK_DRIVER, &fa, nullptr, (char**)argv, envp.data()) != 0) return r;
    posix_spawn_file_actions_destroy(&fa);
    // A driver that blocks (a start-up stuck on a file) is ended after a bound far above any
    // normal run, so that the test fails instead of hanging; the bound is no timing assertion.
    int st = 0;
    pid_t done = 0;
    for (int waited_ms = 0; (done = waitpid(pid, &st, WNOHANG)) == 0 && waited_ms < HANG_BOUND_MS; waited_ms += 50)
        usleep(50000);
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        r.hung = true;
    }
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.log = read_file(log);
    return r;
}

struct Image {
    int w = 0, h = 0;
    std::vector<unsigned char> rgb;
    const unsigned char* at(int x, int y) const { return &rgb[((size_t)y * w + x) * 3]; }
};

// Binary PPM (P6, maxval 255) as ImageMagick writes it.
bool read_ppm(const std::string& path, Image* img) {
    std::ifstream f(path, std::ios::binary);
    std::string magic;
    int maxval = 0;
    if (!(f >> magic) || magic != "P6") return false;
    auto num = [&f](int* v) {
        f >> std::ws;
        while (f.peek() == '#') {
            std::string line;
            std::getline(f, line);
            f >> std::ws;
        }
        return bool(f >> *v);
    };
    if (!num(&img->w) || !num(&img->h) || !num(&maxval) || maxval != 255) return false;
    f.get();
    img->rgb.resize((size_t)img->w * img->h * 3);
    f.read((char*)img->rgb.data(), (std::streamsize)img->rgb.size());
    return f.gcount() == (std::streamsize)img->rgb.size();
}

// Fraction of pixels within 8 of the colour.
double share(const Image& img, int r, int g, int b) {
    size_t n = 0;
    for (int y = 0; y < img.h; y++)
        for (int x = 0; x < img.w; x++) {
            const unsigned char* p = img.at(x, y);
            if (abs(p[0] - r) <= 8 && abs(p[1] - g) <= 8 && abs(p[2] - b) <= 8) n++;
        }
    return img.w && img.h ? (double)n / ((double)img.w * img.h) : 0.0;
}

}  // namespace

TEST(VkWindowDisplay, OpensClearsResizesAndQuitsSavingThePipelineCache) {
    TempDir dir;
    DriverRun r = run_driver(dir.path, "full", {"YQVUZURA_VK_VALIDATION_STOP=1"});
    ASSERT_EQ(r.code, 0) << r.log;
    EXPECT_EQ(r.log.find("FATAL"), std::string::npos) << r.log;
    if (have_validation_layer()) {
        EXPECT_NE(r.log.find("[vk] validation enabled (stop on error)"), std::string::npos) << r.log;
    }
    EXPECT_NE(r.log.find("[vk] gpu 0: "), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[vk] using "), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[vk] driver "), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[vk] memory (start) heap 0 "), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[vk] swapchain 320x240, "), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[vk] swapchain 480x300, "), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("window closed\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[vk] pipeline cache: saved "), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("driver: ui_run returned"), std::string::npos) << "ui_run returned after a quit";

    Image red, black, resized;
    ASSERT_TRUE(read_ppm(dir.path + "/red.ppm", &red));
    ASSERT_TRUE(read_ppm(dir.path + "/black.ppm", &black));
    ASSERT_TRUE(read_ppm(dir.path + "/resized.ppm", &resized));
    EXPECT_EQ(red.w, 320);
    EXPECT_EQ(red.h, 240);
    EXPECT_GT(share(red, 255, 0, 0), 0.99) << "the red frame did not reach the window";
    EXPECT_GT(share(black, 0, 0, 0), 0.99) << "the window was not cleared to black";
    EXPECT_EQ(resized.w, 480);
    EXPECT_EQ(resized.h, 300);
    EXPECT_GT(share(resized, 0, 0, 0), 0.99) << "the re-created swapchain was not presented";

    // The next start takes the saved pipeline cache.
    EXPECT_TRUE(std::filesystem::exists(dir.path + "/cache/vk_pipelines.bin.tag"));
    DriverRun again = run_driver(dir.path, "quick", {"YQVUZURA_VK_VALIDATION_STOP=1"});
    ASSERT_EQ(again.code, 0) << again.log;
    EXPECT_NE(again.log.find("[vk] pipeline cache: loaded "), std::string::npos) << again.log;
}

// The scripted input's size and position requests are carried out by the main thread's idle step.
TEST(VkWindowDisplay, ScriptedSizeAndPositionRequestsAreCarriedOut) {
    TempDir dir;
    DriverRun r = run_driver(dir.path, "requests", {});
    ASSERT_EQ(r.code, 0) << r.log;
    EXPECT_NE(r.log.find("driver: window 400x250 at -100,50\n"), std::string::npos) << r.log;
}

TEST(VkWindowDisplay, PipelineCacheOfAnotherGpuOrSwitchedOffStartsEmpty) {
    TempDir dir;
    ASSERT_EQ(run_driver(dir.path, "full", {}).code, 0);
    struct Case {
        const char* what;
        bool damage_tag;
        const char* env;
        const char* expect;
    } cases[] = {
        {"tag of another GPU", true, "YQVUZURA_VK_PIPELINE_CACHE=1",
         "[vk] pipeline cache from another build / GPU / driver: starting a new one"},
        {"switched off", false, "YQVUZURA_VK_PIPELINE_CACHE=0",
         "[vk] pipeline cache: starting empty (YQVUZURA_VK_PIPELINE_CACHE=0)"},
    };
    for (const Case& c : cases) {
        if (c.damage_tag) {
            write_file(dir / "cache/vk_pipelines.bin.tag", "another GPU");
        }
        DriverRun r = run_driver(dir.path, "quick", {c.env});
        EXPECT_EQ(r.code, 0) << c.what << "\n" << r.log;
        EXPECT_NE(r.log.find(c.expect), std::string::npos) << c.what << "\n" << r.log;
        EXPECT_EQ(r.log.find("[vk] pipeline cache: loaded"), std::string::npos) << c.what;
    }
}

// A FIFO where a cache file or its tag should be would block a plain open until a writer came.
TEST(VkWindowDisplay, AFifoInPlaceOfThePipelineCacheNeitherHangsNorLoads) {
    struct Case {
        const char* what;
        const char* fifo;
        bool keep_tag;
    } cases[] = {
        {"cache file under its tag", "cache/vk_pipelines.bin", true},
        {"cache file without a tag", "cache/vk_pipelines.bin", false},
        {"tag file", "cache/vk_pipelines.bin.tag", false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        ASSERT_EQ(run_driver(dir.path, "quick", {}).code, 0) << c.what;
        if (!c.keep_tag) std::filesystem::remove(dir / "cache/vk_pipelines.bin.tag");
        std::filesystem::remove(dir / c.fifo);
        ASSERT_EQ(mkfifo((dir / c.fifo).c_str(), 0644), 0) << c.what;
        DriverRun r = run_driver(dir.path, "quick", {});
        EXPECT_FALSE(r.hung) << c.what << ": start-up blocked on the FIFO\n" << r.log;
        EXPECT_EQ(r.code, 0) << c.what << "\n" << r.log;
        EXPECT_NE(r.log.find("driver: device up"), std::string::npos) << c.what << "\n" << r.log;
        EXPECT_EQ(r.log.find("[vk] pipeline cache: loaded"), std::string::npos) << c.what;
    }
}

// A damaged file under a valid tag is not loaded, and the next save replaces it even when the
// fresh cache's data has the damaged file's size.
TEST(VkWindowDisplay, ADamagedPipelineCacheUnderItsTagIsNotLoadedAndIsReplaced) {
    struct Case {
        const char* what;
        const char* mode;  // the run that writes the good file
        size_t from;       // the damaged bytes: [from, from + count)
        size_t count;
        size_t cut;  // bytes cut off the end
    } cases[] = {
        {"header naming another device", "quick", 16, 16, 0},
        {"header size field", "quick", 0, 4, 0},
        {"header version", "pipe", 4, 1, 0},
        {"entries cut short", "pipe", 0, 0, 7},
    };
    for (const Case& c : cases) {
        TempDir dir;
        ASSERT_EQ(run_driver(dir.path, c.mode, {}).code, 0) << c.what;
        std::string good = read_file(dir / "cache/vk_pipelines.bin");
        ASSERT_GE(good.size(), 32u) << c.what;
        std::string bad = good;
        for (size_t i = c.from; i < bad.size() && i < c.from + c.count; i++) bad[i] = (char)(bad[i] ^ 0x5a);
        bad.resize(bad.size() - c.cut);
        write_file(dir / "cache/vk_pipelines.bin", bad);
        DriverRun r = run_driver(dir.path, "quick", {});
        EXPECT_EQ(r.code, 0) << c.what << "\n" << r.log;
        EXPECT_EQ(r.log.find("[vk] pipeline cache: loaded"), std::string::npos) << c.what << "\n" << r.log;
        std::string now = read_file(dir / "cache/vk_pipelines.bin");
        EXPECT_NE(now, bad) << c.what << ": the damaged file was kept";
        ASSERT_GE(now.size(), 32u) << c.what;
        EXPECT_EQ(now.substr(0, 32), good.substr(0, 32)) << c.what << ": the new file has this device's header";
        // And the replacement is taken by the next start.
        DriverRun again = run_driver(dir.path, "quick", {});
        EXPECT_NE(again.log.find("[vk] pipeline cache: loaded"), std::string::npos) << c.what << "\n" << again.log;
    }
}

TEST(VkWindowDisplay, MissingValidationLayerContinuesUnlessRequired) {
    TempDir dir;
    // The loader finds explicit layers only in VK_LAYER_PATH when it is set.
    DriverRun soft = run_driver(dir.path, "quick",
                          {"VK_LAYER_PATH=/nonexistent", "YQVUZURA_VK_VALIDATION=1"});
    EXPECT_EQ(soft.code, 0) << soft.log;
    EXPECT_NE(soft.log.find("[vk] validation layer unavailable ("), std::string::npos) << soft.log;
    EXPECT_NE(soft.log.find("; continuing without"), std::string::npos) << soft.log;

    DriverRun hard = run_driver(dir.path, "quick",
                          {"VK_LAYER_PATH=/nonexistent", "YQVUZURA_VK_VALIDATION=1",
                           "YQVUZURA_VK_VALIDATION_STOP=1"});
    EXPECT_EQ(hard.code, 1) << hard.log;
    EXPECT_NE(hard.log.find("[vk] cannot create an instance with required validation ("),
              std::string::npos)
        << hard.log;
    EXPECT_EQ(hard.log.find("driver: device up"), std::string::npos) << hard.log;
}
