// Input bindings: which gamepad button or trigger and which key drives each game button and stick
// direction, the two gamepad chords that open the menu, their names in the settings file, the
// labels of gamepad buttons in the three prompt families, and capture of a new binding from the
// next key or button the user presses.
//
// The tables are written by the main thread (capture events, settings load) and by the menu on the
// presenting thread (reset, clear), and read by the input code at every event; every entry is an
// atomic so that no reader sees a torn value.
#pragma once
#include <atomic>
#include <cstdio>

#include "plat/types.h"

union SDL_Event;

constexpr int BIND_SLOTS = 26;        // named inputs: 16 game buttons, 8 stick directions, 2 chords
constexpr int BIND_PAD_SLOTS = 16;    // game buttons a gamepad drives
constexpr int BIND_KEY_SLOTS = 24;    // game buttons and stick directions the keyboard drives
constexpr int BIND_MENU_SLOT = 24;    // slots 24 and 25: the menu chords
constexpr int BIND_HOST_CODES = 28;   // SDL gamepad buttons 0..25, then the two triggers
constexpr int BIND_SDL_BUTTONS = 26;
constexpr int BIND_LTRIGGER = 26;
constexpr int BIND_RTRIGGER = 27;
constexpr int BIND_SOUTH = 0, BIND_EAST = 1, BIND_GUIDE = 5;
constexpr int BIND_SCANCODES = 512;
// A trigger axis at or past this counts as a pressed button.
constexpr i16 BIND_TRIGGER_PRESS = 16001;

// Key slots of the stick directions.
enum BindSlot : int {
    BIND_LS_UP = 16, BIND_LS_DOWN, BIND_LS_LEFT, BIND_LS_RIGHT,
    BIND_RS_UP, BIND_RS_DOWN, BIND_RS_LEFT, BIND_RS_RIGHT,
};

enum BindDevice : int { BIND_NONE = -1, BIND_PAD = 0, BIND_KEYBOARD = 1 };

// Kinds of bind_last_result.
enum BindResult : int {
    BIND_RESULT_NONE = 0,
    BIND_RESULT_BOUND = 1,
    BIND_RESULT_SWAPPED = 2,
    BIND_RESULT_CANCELLED = 3,
    BIND_RESULT_TIMED_OUT = 4,
    BIND_RESULT_RESET = 5,
    BIND_RESULT_CHORD_REFUSED = 6,
    BIND_RESULT_NOT_CLEARED = 7,
    BIND_RESULT_CLEARED = 8,
};

extern std::atomic<i16> g_bind_pad[BIND_PAD_SLOTS];
extern std::atomic<i16> g_bind_key[BIND_KEY_SLOTS];
// {first, second}: first < 0 unset, second < 0 a single-button chord.
extern std::atomic<i8> g_bind_menu[2][2];
extern const i16 k_def_pad[BIND_PAD_SLOTS];
extern const i16 k_def_key[BIND_KEY_SLOTS];
extern const i8 k_def_menu[2][2];
extern const char* const k_ini[BIND_SLOTS];
extern const char* const k_names[BIND_SLOTS];
extern const char* const k_pad_ini[BIND_HOST_CODES];

// Slot 0..25 of an ini name, else -1.
int bind_slot_from_name(const char* name);
// Host code 0..27 of an ini name, else -1.
int bind_pad_from_name(const char* name);
const char* bind_input_name(int slot);
// Label of a host code in family 1 (Xbox), 2 (PlayStation) or any other (Nintendo).
const char* bind_pad_label(int code, int family);
const char* bind_key_label(int scancode);
int bind_label_family();
// Host code that drives game button slot 0..15 (face buttons exchanged for labelled pads).
int bind_pad_host(int slot);
int bind_prompt_host(int slot);
void bind_reset(bool keyboard);
bool bind_is_default(bool keyboard);
bool bind_is_default_slot(bool keyboard, int slot);
// held: mask of SDL gamepad buttons held (bit b = button b).
bool bind_menu_pressed(int button, u32 held);
bool bind_menu_single(int button);
bool bind_menu_clear(int index);

void bind_capture_begin(int device, int slot);
void bind_capture_cancel();
bool bind_capture_active(int* device, int* slot, int* ms_left);
// True when the event was consumed by a running capture.
bool bind_capture_event(const SDL_Event* e);
int bind_last_result(int* device, int* slot, int* other, int* serial);

bool bind_settings_load(const char* key, const char* value);
void bind_settings_save(FILE* f);

// Internal to the bindings' files.
void bind_record_result(int kind, int device, int slot, int other);
// Stores a capture result; code is a host code (controller) or a scancode (keyboard).
void bind_store_slot(int device, int slot, int code);
// b < 0: a single-button chord.
void bind_store_chord(int index, int a, int b);
// The face buttons are exchanged for a labelled (non-Nintendo) pad.
bool bind_face_swap();
// South and east exchanged, every other code unchanged.
int bind_face_exchanged(int code);
