// The scripts of automated runs, parsed once; the pure parts are apart from the effects so that
// tests can read them without SDL.
#pragma once
#include <string>
#include <vector>

#include "plat/types.h"

constexpr size_t INPUT_SCRIPT_BUFFER = 16384;
constexpr int INPUT_AXIS_ANGLE = 4;

// One item of the game-input script: buttons ORed in, or one stick axis set, while active.
struct GameItem {
    u64 start, duration;
    u64 buttons;
    int axis;  // -1 none, 0 lx, 1 ly, 2 rx, 3 ry, INPUT_AXIS_ANGLE both left axes
    i32 value, value_y;
};

struct GameState {
    u64 buttons;
    i32 axes[4];
};

// Parses "start:NAME[:duration]" items split at ","; unknown names and malformed items are
// skipped. A text longer than the buffer is cut at an item boundary (*cut set).
std::vector<GameItem> input_game_script_parse(const char* text, bool* cut);
GameState input_game_script_at(const std::vector<GameItem>& items, u64 frame);

struct HostItem {
    u32 start;
    u64 duration;
    std::string kind, arg;
};
std::vector<HostItem> input_host_script_parse(const char* text);

struct BindItem {
    u64 frame;
    std::string device, subject, arg;
};
std::vector<BindItem> input_bind_script_parse(const char* text);

// "N[:L]": start frame and length of the scripted recording; false when off.
bool input_record_at_parse(const char* text, u32* start, u32* length);
// The "shot" request path, or false when the name could leave the build folder or not fit.
bool input_shot_path(const char* name, char* out, size_t size);

// Tests only: reads the environment again and forgets every decision made from it.
void input_env_reload();
void input_script_rearm();
