// Parsing the scripts of automated runs.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "media/input.h"
#include "media/input_script.h"


namespace {

constexpr u64 DEFAULT_DURATION = 10;
constexpr u32 DEFAULT_RECORD_LENGTH = 600;

const char* const k_button_names[16] = {"A",     "B",      "X",  "Y",    "LSTICK", "RSTICK", "L",     "R",
                                        "ZL",    "ZR",     "PLUS", "MINUS", "LEFT", "UP",    "RIGHT", "DOWN"};

struct StickName {
    const char* name;
    int axis;
    i32 value;
};
const StickName k_sticks[] = {
    {"STICK_UP", 1, INPUT_STICK_MAX},     {"STICK_DOWN", 1, -INPUT_STICK_MAX},  {"STICK_LEFT", 0, -INPUT_STICK_MAX},
    {"STICK_RIGHT", 0, INPUT_STICK_MAX},  {"RSTICK_UP", 3, INPUT_STICK_MAX},    {"RSTICK_DOWN", 3, -INPUT_STICK_MAX},
    {"RSTICK_LEFT", 2, -INPUT_STICK_MAX}, {"RSTICK_RIGHT", 2, INPUT_STICK_MAX},
};

// Items split at ","; each is handed to fn as a NUL-terminated text.
template <typename Fn>
void for_items(const std::string& text, Fn fn) {
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        fn(text.substr(at, end - at).c_str());
        at = end + 1;
    }
}

bool game_item(const char* s, GameItem* out) {
    unsigned long start = 0, dur = DEFAULT_DURATION;
    char name[32] = "";
    if (sscanf(s, "%lu:%31[A-Z_0-9]:%lu", &start, name, &dur) < 2) return false;
    *out = GameItem{start, dur, 0, -1, 0, 0};
    for (int i = 0; i < 16; i++)
        if (strcmp(name, k_button_names[i]) == 0) {
            out->buttons = 1ull << i;
            return true;
        }
    for (const StickName& k : k_sticks)
        if (strcmp(name, k.name) == 0) {
            out->axis = k.axis;
            out->value = k.value;
            return true;
        }
    if (strncmp(name, "STICK_", 6) == 0 && name[6] >= '0' && name[6] <= '9') {
        double a = strtol(name + 6, nullptr, 10) * M_PI / 180.0;
        out->axis = INPUT_AXIS_ANGLE;
        out->value = (i32)std::lround(std::cos(a) * INPUT_STICK_MAX);
        out->value_y = (i32)std::lround(std::sin(a) * INPUT_STICK_MAX);
        return true;
    }
    return false;
}

}  // namespace

std::vector<GameItem> input_game_script_parse(const char* text, bool* cut) {
    std::string t = text ? text : "";
    *cut = false;
    if (t.size() >= INPUT_SCRIPT_BUFFER) {
        size_t end = t.rfind(',', INPUT_SCRIPT_BUFFER - 1);
        t.resize(end == std::string::npos ? 0 : end);
        *cut = true;
    }
    std::vector<GameItem> items;
    for_items(t, [&](const char* s) {
        GameItem g;
        if (game_item(s, &g)) items.push_back(g);
    });
    return items;
}

GameState input_game_script_at(const std::vector<GameItem>& items, u64 frame) {
    GameState st{};
    for (const GameItem& g : items) {
        if (frame < g.start || frame - g.start >= g.duration) continue;
        if (g.axis == INPUT_AXIS_ANGLE) {
            st.axes[0] = g.value;
            st.axes[1] = g.value_y;
        } else if (g.axis >= 0) {
            st.axes[g.axis] = g.value;
        } else {
            st.buttons |= g.buttons;
        }
    }
    return st;
}

std::vector<HostItem> input_host_script_parse(const char* text) {
    std::vector<HostItem> items;
    for_items(text ? text : "", [&](const char* s) {
        unsigned long start = 0, dur = DEFAULT_DURATION;
        char kind[8] = "", arg[400] = "";
        if (sscanf(s, "%lu:%7[a-z]:%399[^:]:%lu", &start, kind, arg, &dur) < 3) return;
        items.push_back(HostItem{(u32)start, dur, kind, arg});
    });
    return items;
}

std::vector<BindItem> input_bind_script_parse(const char* text) {
    std::vector<BindItem> items;
    for_items(text ? text : "", [&](const char* s) {
        unsigned long frame = 0;
        char device[8] = "", subject[16] = "", arg[40] = "";
        if (sscanf(s, "%lu:%7[a-z]:%15[a-z_0-9]:%39[^:]", &frame, device, subject, arg) < 3) return;
        items.push_back(BindItem{frame, device, subject, arg});
    });
    return items;
}

bool input_record_at_parse(const char* text, u32* start, u32* length) {
    if (!text) return false;
    unsigned long n = 0, l = DEFAULT_RECORD_LENGTH;
    if (sscanf(text, "%lu:%lu", &n, &l) < 1 || n == 0) return false;
    *start = (u32)n;
    *length = (u32)l;
    return true;
}

bool input_shot_path(const char* name, char* out, size_t size) {
    if (!*name || strchr(name, '/') || strstr(name, "..")) return false;
    int n = snprintf(out, size, "build/%s.png", name);
    return n > 0 && (size_t)n < size;
}
