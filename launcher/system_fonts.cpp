// Import and removal of the console's font files into the data folder's "fonts".
//
// The files are outside input: only the fourteen known names are taken, a file is read only up to
// the size a console font can have, and each copy replaces the old one in one step (a temporary
// file renamed over it), so a failed copy leaves the earlier font whole.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "launcher/launcher_jobs.h"
#include "launcher/system_page.h"
#include "plat/log.h"
#include "plat/plat.h"
#include "ui/i18n.h"

#define LOG_AREA "[launcher] "

const char* const FONT_STD[4] = {"nintendo_udsg-r_std_003.bfttf", "nintendo_udsg-r_std_003.ttf",
                                 "nintendo_udsgr_std_003.ttf", "nintendo_udsgr_std_003.bfttf"};
const char* const FONT_LANG[8] = {"nintendo_udsg-r_org_zh-cn_003.bfttf", "nintendo_udsg-r_org_zh-cn_003.ttf",
                                  "nintendo_udsg-r_ext_zh-cn_003.bfttf", "nintendo_udsg-r_ext_zh-cn_003.ttf",
                                  "nintendo_udjxh-db_zh-tw_003.bfttf",   "nintendo_udjxh-db_zh-tw_003.ttf",
                                  "nintendo_udsg-r_ko_003.bfttf",        "nintendo_udsg-r_ko_003.ttf"};
const char* const FONT_EXT[2] = {"nintendo_ext_003.bfttf", "nintendo_ext_003.ttf"};

// Under g_lock: what the file window chose or why it failed.
std::vector<std::string> g_font_picks;
std::string g_font_err;

namespace {

constexpr size_t FONT_READ_PIECE = 64 * 1024;
constexpr const char* FONT_TMP_SUFFIX = ".import";

std::string g_font_msg;

bool known_font(const std::string& name) {
    for (const char* n : FONT_STD)
        if (name == n) return true;
    for (const char* n : FONT_LANG)
        if (name == n) return true;
    for (const char* n : FONT_EXT)
        if (name == n) return true;
    return false;
}

std::string lower_base_name(const std::string& path) {
    size_t cut = path.find_last_of("/\\");
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return name;
}

// The whole file, when it is a regular file of at most FONT_FILE_MAX bytes.
bool read_font(const std::string& path, std::string* data) {
    u64 size = 0;
    int fd = plat_open_regular(path.c_str(), &size);
    if (fd < 0) return false;
    bool ok = size <= FONT_FILE_MAX;
    char piece[FONT_READ_PIECE];
    while (ok) {
        ssize_t n = read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        // The size may grow after the look: the cap holds for what is read.
        if (data->size() + (size_t)n > FONT_FILE_MAX) ok = false;
        else data->append(piece, (size_t)n);
    }
    close(fd);
    return ok;
}

std::string import_message(int imported, int failed, int unrecognised) {
    char piece[160];
    snprintf(piece, sizeof piece, L("Font files imported: %d."), imported);
    std::string msg = piece;
    if (failed > 0) {
        snprintf(piece, sizeof piece, L("Couldn't be copied: %d."), failed);
        msg += std::string(" ") + piece;
    }
    if (unrecognised > 0) {
        snprintf(piece, sizeof piece, L("Not recognized: %d."), unrecognised);
        msg += std::string(" ") + piece;
    }
    return msg + " " + L("They load the next time you start the game.");
}

}  // namespace

bool have_font(const char* const* names, int count) {
    struct stat st;
    for (int i = 0; i < count; i++)
        if (stat((std::string("fonts/") + names[i]).c_str(), &st) == 0) return true;
    return false;
}

std::string font_import(const std::vector<std::string>& paths) {
    mkdir("fonts", 0755);
    int imported = 0, failed = 0, unrecognised = 0;
    for (const std::string& path : paths) {
        std::string name = lower_base_name(path);
        if (!known_font(name)) {
            unrecognised++;
            continue;
        }
        std::string data;
        if (!read_font(path, &data) ||
            !plat_replace_file(("fonts/" + name).c_str(), data.data(), data.size(), FONT_TMP_SUFFIX)) {
            rt_log(LOG_AREA "font %s couldn't be copied\n", path.c_str());
            failed++;
            continue;
        }
        imported++;
    }
    return import_message(imported, failed, unrecognised);
}

void font_import_frame() {
    std::vector<std::string> picks;
    {
        std::lock_guard<std::mutex> g(g_lock);
        picks.swap(g_font_picks);
        if (!g_font_err.empty()) {
            g_font_msg = std::string(L("Couldn't open a file window.")) + " " + L_line(g_font_err);
            g_font_err.clear();
        }
    }
    if (!picks.empty()) g_font_msg = font_import(picks);
}

std::string font_remove_all() {
    for (const auto& group : {std::vector<const char*>(FONT_STD, FONT_STD + 4),
                              std::vector<const char*>(FONT_LANG, FONT_LANG + 8),
                              std::vector<const char*>(FONT_EXT, FONT_EXT + 2)})
        for (const char* n : group) unlink((std::string("fonts/") + n).c_str());
    g_font_msg = L("Imported fonts removed. You're back on the substitute fonts.");
    return g_font_msg;
}

const std::string& font_message() { return g_font_msg; }
