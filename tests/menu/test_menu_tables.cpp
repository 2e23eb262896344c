// The settings pages' and the Controls tab's pure tables: the choice a stored setting shows and
// the value a choice stores, the upscaler rule, the "Auto (%s)" entry, the shortcut labels, the
// device names and the message of each binding result.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include <SDL3/SDL.h>

#include "media/bind.h"
#include "menu/controls_tables.h"
#include "menu/pages_tables.h"
#include "ui/i18n.h"

namespace {

// Indexes into the language tables, assigned to g_settings.language below. LANG_RU must equal the
// slot that holds k_ru in k_ru_tables.
constexpr int LANG_ENGLISH = 2, LANG_RU = 8;

// The lambda runs while the program's statics are initialised, before gtest starts a test, so the
// variable is already in the environment for each of them. The bool only gives the call something
// to initialise.
const bool k_env = [] {
    setenv("YQVUZURA_I18N_MISSING", "", 1);
    return true;
}();

// The choices do not follow the stored numbers: 11, 12 and 10 come first, then 0 to 4. A stored
// number with no choice of its own, such as 5, -1 or 13, shows index 3, the entry that stores 0.
TEST(PagesTables, ResolutionChoicesAndValues) {
    struct Case {
        int setting, index;
    } const k_cases[] = {{11, 0}, {12, 1}, {10, 2}, {0, 3}, {1, 4}, {2, 5}, {3, 6}, {4, 7},
                         {5, 3}, {8, 3}, {9, 3}, {-1, 3}, {13, 3}};
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.setting);
        EXPECT_EQ(pages_res_index(c.setting), c.index);
    }
    // Every choice must survive the round trip from index to value and back. The other direction
    // does lose information: a stored 5 shows index 3, and choosing index 3 stores 0.
    const int k_values[PAGES_RES_CHOICES] = {11, 12, 10, 0, 1, 2, 3, 4};
    for (int i = 0; i < PAGES_RES_CHOICES; i++) {
        EXPECT_EQ(pages_res_value(i), k_values[i]);
        EXPECT_EQ(pages_res_index(pages_res_value(i)), i);
    }
}

// The function pointers let three settings share one table. Unknown numbers fall to a fixed
// choice: fps 7 shows index 2 and a minimum of 480 shows index 1. Upscaler settings 1 and 2 share
// index 1.
TEST(PagesTables, FpsTargetMinimumAndUpscalerChoices) {
    struct Case {
        const char* what;
        int (*index)(int);
        int (*value)(int);
        int setting, shown;
    } const k_cases[] = {
        {"fps 30", pages_fps_index, pages_fps_value, 1, 0},
        {"fps mixed", pages_fps_index, pages_fps_value, 2, 1},
        {"fps 60", pages_fps_index, pages_fps_value, 0, 2},
        {"fps other", pages_fps_index, pages_fps_value, 7, 2},
        {"min 360", pages_min_index, pages_min_value, 360, 0},
        {"min 540", pages_min_index, pages_min_value, 540, 1},
        {"min 720", pages_min_index, pages_min_value, 720, 2},
        {"min other", pages_min_index, pages_min_value, 480, 1},
        {"bilinear", pages_ups_index, pages_ups_value, 0, 0},
        {"fsr", pages_ups_index, pages_ups_value, 2, 1},
        {"metalfx", pages_ups_index, pages_ups_value, 1, 1},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.index(c.setting), c.shown);
    }
    // The stored numbers are spelled out because index and value are not simple inverses. Fps
    // index 2 stores 0, and upscaler index 1 stores 2, so a stored 1 becomes 2 once the user picks
    // that choice again.
    EXPECT_EQ(pages_fps_value(0), 1);
    EXPECT_EQ(pages_fps_value(1), 2);
    EXPECT_EQ(pages_fps_value(2), 0);
    EXPECT_EQ(pages_min_value(0), 360);
    EXPECT_EQ(pages_min_value(1), 540);
    EXPECT_EQ(pages_min_value(2), 720);
    EXPECT_EQ(pages_ups_value(0), 0);
    EXPECT_EQ(pages_ups_value(1), 2);
}

// Corners are stored from 1 but shown from 0, so a stored 4 gives index 3. A number outside the
// range gives index 0 and is also overwritten with 1, so setting and display agree afterwards.
TEST(PagesTables, ACornerOutsideOneToFourIsResetToTheFirst) {
    struct Case {
        int stored, index, after;
    } const k_cases[] = {{1, 0, 1}, {4, 3, 4}, {0, 0, 1}, {5, 0, 1}, {-3, 0, 1}};
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.stored);
        // The function writes through its pointer, so it gets a copy and the table row stays as it
        // is.
        int corner = c.stored;
        EXPECT_EQ(pages_corner_index(&corner), c.index);
        EXPECT_EQ(corner, c.after);
    }
}

// The same 1x setting gives different answers by window height: on the discrete GPU it matters at
// 1440 lines but not at 1080. Dynamic resolution matters even with a 4x setting on a 720-line
// window, while matching the display does not at 2160. At 9000 lines a stored 8 still counts as a
// scale and a stored 9 does not.
TEST(PagesTables, TheUpscalerMattersOnlyBelowTheWindowsHeight) {
    struct Case {
        const char* what;
        int resolution;
        bool dynamic, integrated;
        int window_h;
        bool matters;
    } const k_cases[] = {
        {"2x on a 1440-line window", 2, false, false, 1440, false},
        {"1x on an integrated GPU, 1440 lines", 1, false, true, 1440, true},
        {"1x on a discrete GPU, 1440 lines", 1, false, false, 1440, true},
        {"1x on a discrete GPU, 1080 lines", 1, false, false, 1080, false},
        {"1x on an integrated GPU, 720 lines", 1, false, true, 720, false},
        {"dynamic resolution", 4, true, false, 720, true},
        {"75%", 10, false, false, 480, true},
        {"25%", 11, false, false, 480, true},
        {"50%", 12, false, false, 480, true},
        {"match display", 0, false, false, 2160, false},
        {"8x on a huge window", 8, false, false, 9000, true},
        {"a stored 9", 9, false, false, 9000, false},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(pages_upscaler_matters(c.resolution, c.dynamic, c.integrated, c.window_h), c.matters);
    }
}

TEST(PagesTables, AutoNamesTheResolvedLanguageInItsOwnLanguage) {
    struct Case {
        const char* code;
        const char* name;
    } const k_cases[] = {{"en-US", "English"}, {"ja", "日本語"},     {"ru", "Русский"},
                         {"pt-BR", "Português (Brasil)"}, {"xx", "English"}, {nullptr, "English"}};
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.code ? c.code : "null");
        EXPECT_STREQ(pages_auto_name(c.code), c.name);
    }
}

// A translation longer than the entry's buffer: it is cut at a character, never inside one.
const I18nRow k_ru[] = {
    {"Auto (%s)", "Автоматически, по выбору системы: язык интерфейса (%s)"},
    {nullptr, nullptr},
};
// The slot number is the language number, so k_ru sits at index 8 to match LANG_RU. Moving one
// without the other would leave the test reading a null table.
const I18nRow* const k_ru_tables[SETTINGS_LANGUAGES] = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                                        nullptr, nullptr, nullptr, k_ru};

// Checks that each lead byte is followed by its full number of continuation bytes, which is enough
// to notice a character cut in half. Overlong forms and surrogates are not looked for.
bool valid_utf8(const char* s) {
    for (const unsigned char* p = (const unsigned char*)s; *p;) {
        // The tests run from the highest lead byte down, so 0xD0 fails the first three and gives
        // 2. A byte from 0x80 to 0xBF cannot lead and gives 0.
        int n = *p < 0x80 ? 1 : *p >= 0xF0 ? 4 : *p >= 0xE0 ? 3 : *p >= 0xC0 ? 2 : 0;
        if (!n) return false;
        // The terminating zero fails the continuation test too, so a character cut off at the end
        // returns false before the loop can read past the string.
        for (int i = 1; i < n; i++)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += n;
    }
    return true;
}

TEST(PagesTables, TheAutoEntryIsBoundedAndCutAtACharacter) {
    i18n_use_tables(k_ru_tables);
    g_settings.language = LANG_RU;
    char buf[64];
    // With the buffer full of X, a terminator found later must have been written by the call.
    memset(buf, 'X', sizeof buf);
    pages_auto_entry("ru", buf, sizeof buf);
    EXPECT_LT(strlen(buf), sizeof buf);
    // A 64-byte buffer holds 63 bytes of text. Dropping a partial character of at most 4 bytes
    // loses up to 3 of them, so a correct cut leaves at least 60; less means text was thrown away
    // needlessly.
    EXPECT_GE(strlen(buf), sizeof buf - 4) << buf;
    EXPECT_TRUE(valid_utf8(buf)) << buf;
    EXPECT_EQ(std::string(buf).rfind("Автоматически", 0), 0u);
    // The table for this language is null, so the English source text is used as it stands, and
    // the unknown code resolves to English.
    g_settings.language = LANG_ENGLISH;
    pages_auto_entry("xx", buf, sizeof buf);
    EXPECT_STREQ(buf, "Auto (English)");
    // The tables are global, so they are put back for the tests that follow.
    i18n_use_tables(nullptr);
}

// A strength is rounded down to its quarter: 49 shows 25% and 60 shows 50%. Anything below 25,
// negative numbers included, shows 100%, as does anything above 100.
TEST(ControlsTables, RumbleStrengthShowsItsQuarterAndStoresTheChoice) {
    struct Case {
        int strength, index;
    } const k_cases[] = {{25, 0}, {49, 0}, {50, 1}, {60, 1}, {75, 2}, {100, 3}, {124, 3},
                         {125, 3}, {24, 3}, {0, 3}, {-50, 3}};
    const char* const labels[CONTROLS_STRENGTHS] = {"25%", "50%", "75%", "100%"};
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.strength);
        EXPECT_EQ(controls_strength_index(c.strength), c.index) << labels[c.index];
    }
    EXPECT_EQ(controls_strength_value(0), 25);
    EXPECT_EQ(controls_strength_value(2), 75);
    EXPECT_EQ(controls_strength_value(3), 100);
}

// The limit counts characters, not bytes: thirty Cyrillic letters take 60 bytes and pass whole. At
// 31 characters the name keeps 27 and gains three dots, so the result is again 30 long. A null or
// empty name becomes a generic one.
TEST(ControlsTables, DeviceNamesAreCutAfterThirtyCharacters) {
    struct Case {
        const char* name;
        const char* shown;
    } const k_cases[] = {
        {"", "Controller"},
        {nullptr, "Controller"},
        {"Xbox Series X Controller", "Xbox Series X Controller"},
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        {"1234567890123456789012345678901", "123456789012345678901234567..."},
        {"ééééééééééééééééééééééééééééééé", "ééééééééééééééééééééééééééé..."},
        {"ПультПультПультПультПультПульт", "ПультПультПультПультПультПульт"},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.shown);
        char out[CONTROLS_NAME_SIZE];
        EXPECT_STREQ(controls_device_name(c.name, out, sizeof out), c.shown);
    }
}

// The bindings, the language and the translation tables are globals, so every test here starts
// from the defaults.
class Bindings : public testing::Test {
protected:
    void SetUp() override {
        i18n_use_tables(nullptr);
        g_settings.language = LANG_ENGLISH;
        // The flag selects the keyboard: false resets the controller's bindings, true the keys.
        // The two menu shortcuts, of two buttons each, are copied from their defaults separately.
        bind_reset(false);
        bind_reset(true);
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 2; j++) g_bind_menu[i][j] = k_def_menu[i][j];
    }
    // Running the same reset afterwards keeps changed bindings from reaching tests outside this
    // fixture.
    void TearDown() override { SetUp(); }
};

// A shortcut is a pair of button numbers, with -1 for an empty place. The same pair reads
// differently by family: 4 and 6 give one label for family 0 and another for family 2.
TEST_F(Bindings, ShortcutLabelsNameTheirButtonsInTheFamily) {
    struct Case {
        const char* what;
        int a, b, family;
        const char* label;
    } const k_cases[] = {
        {"unset", -1, -1, 0, "(none)"},
        {"guide alone, Nintendo", 5, -1, 0, "Home"},
        {"guide alone, Xbox", 5, -1, 1, "Xbox"},
        {"chord, PlayStation", 4, 6, 2, "Create + Options"},
        {"chord, Nintendo", 4, 6, 0, "Minus + Plus"},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        // Slot 1 is the second shortcut, the one menu_label is asked for below.
        g_bind_menu[1][0] = (i8)c.a;
        g_bind_menu[1][1] = (i8)c.b;
        char buf[MENU_LABEL_SIZE];
        EXPECT_STREQ(menu_label(1, c.family, buf), c.label);
    }
}

TEST_F(Bindings, EachResultKindHasItsMessageAndItsSave) {
    // A swap on the controller: A now sits on the south button, labelled B on a Nintendo pad.
    g_bind_pad[0] = 0;
    // The other field names the row that took part in a swap, or is -1 when there is none. Rows
    // from 24 on are the menu shortcuts, so 25 is shortcut 2.
    struct Case {
        const char* what;
        int kind, device, other;
        bool save;
        const char* msg;
    } const k_cases[] = {
        {"bound", BIND_RESULT_BOUND, BIND_PAD, -1, true, ""},
        {"controller swap", BIND_RESULT_SWAPPED, BIND_PAD, 0, true, "Swapped. A is on B now."},
        {"keyboard swap", BIND_RESULT_SWAPPED, BIND_KEYBOARD, 1, true, "Swapped. B is on J now."},
        {"shortcut swap", BIND_RESULT_SWAPPED, BIND_PAD, 25, true, "Swapped. Shortcut 2 is Minus + Plus now."},
        {"cancelled", BIND_RESULT_CANCELLED, BIND_PAD, -1, false, ""},
        {"timed out", BIND_RESULT_TIMED_OUT, BIND_PAD, -1, false, ""},
        {"reset", BIND_RESULT_RESET, BIND_KEYBOARD, -1, true, ""},
        {"chord refused", BIND_RESULT_CHORD_REFUSED, BIND_PAD, -1, false,
         "The game uses that button. Hold it with a second button."},
        {"last shortcut kept", BIND_RESULT_NOT_CLEARED, BIND_PAD, -1, false,
         "Keep at least one shortcut, so a controller can open this menu."},
        {"cleared", BIND_RESULT_CLEARED, BIND_PAD, -1, true, ""},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        // Starting from old text shows that a result without a message empties the buffer instead
        // of leaving the last note in place.
        char msg[160] = "old";
        EXPECT_EQ(controls_result_note(c.kind, c.device, c.other, 0, msg, sizeof msg), c.save);
        EXPECT_STREQ(msg, c.msg);
    }
}

}  // namespace

namespace {

// The first argument picks keyboard or controller, the second the row; rows 24 and 25 are the two
// shortcuts.
TEST_F(Bindings, ClashMarksFollowSharedButtonsAndSingleShortcuts) {
    EXPECT_FALSE(controls_clash(false, 0)) << "defaults clash nowhere";
    EXPECT_FALSE(controls_clash(true, 0));
    EXPECT_FALSE(controls_clash(false, 24));
    // Giving row 1 the button of row 0 must mark both rows, and leave row 2 alone.
    g_bind_pad[1] = g_bind_pad[0].load();
    EXPECT_TRUE(controls_clash(false, 0));
    EXPECT_TRUE(controls_clash(false, 1));
    EXPECT_FALSE(controls_clash(false, 2));
    bind_reset(false);
    g_bind_key[3] = g_bind_key[2].load();
    EXPECT_TRUE(controls_clash(true, 2));
    // For a key, 0 means unbound, so two equal zeros are not a shared key.
    g_bind_key[2] = 0;
    g_bind_key[3] = 0;
    EXPECT_FALSE(controls_clash(true, 2)) << "unbound keys never clash";
    // Shortcut 2 as Plus's button alone: both the shortcut and Plus are marked.
    g_bind_menu[1][0] = (i8)g_bind_pad[10].load();
    g_bind_menu[1][1] = -1;
    EXPECT_TRUE(controls_clash(false, 25));
    EXPECT_TRUE(controls_clash(false, 10));
    // For a shortcut, 0 is a real button and only -1 means empty, so this turns the single button
    // into a chord and the mark goes away.
    g_bind_menu[1][1] = 0;
    EXPECT_FALSE(controls_clash(false, 25)) << "a chord never clashes";
}

// With no gamepad found, a placeholder controller entry keeps the list from being keyboard only.
// Its id is 0, which SDL never gives to a real joystick.
TEST(ControlsDevices, WithoutAGamepadTheListIsControllerAndKeyboard) {
    ControlsDevices d;
    controls_devices(&d);
    ASSERT_EQ(d.count, 2);
    EXPECT_STREQ(d.dev[0].name, "Controller");
    EXPECT_TRUE(d.dev[0].pad);
    EXPECT_EQ(d.dev[0].id, 0u);
    EXPECT_STREQ(d.dev[1].name, "Keyboard");
    EXPECT_FALSE(d.dev[1].pad);
    EXPECT_EQ(d.dev[1].family, 0);
}

TEST(ControlsDevices, VirtualGamepadsAreListedByNameBeforeTheKeyboard) {
    ASSERT_TRUE(SDL_Init(SDL_INIT_GAMEPAD)) << SDL_GetError();
    SDL_VirtualJoystickDesc desc;
    // Clears the description and records its size, which SDL checks when the joystick is attached.
    // It has to come before the fields are filled in, or it would wipe them.
    SDL_INIT_INTERFACE(&desc);
    desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    // Six axes and fifteen buttons cover two sticks, two triggers and the standard buttons up to
    // the directional pad.
    desc.naxes = 6;
    desc.nbuttons = 15;
    desc.vendor_id = 0x045e;  // an Xbox pad: the PlayStation and Nintendo families have their own
    desc.product_id = 0x0b12;
    desc.name = "A very long virtual controller name for tests";
    SDL_JoystickID id = SDL_AttachVirtualJoystick(&desc);
    ASSERT_NE(id, 0u) << SDL_GetError();
    ControlsDevices d;
    controls_devices(&d);
    // Still two entries: the real pad takes the place of the placeholder, and the keyboard stays
    // last.
    ASSERT_EQ(d.count, 2);
    EXPECT_EQ(d.dev[0].id, id);
    EXPECT_TRUE(d.dev[0].pad);
    // The name given above is longer than 30 characters and plain ASCII, so bytes and characters
    // agree and the shortened name measures exactly 30.
    EXPECT_EQ(strlen(d.dev[0].name), 30u) << d.dev[0].name;
    EXPECT_STREQ(d.dev[1].name, "Keyboard");
    // Detaching the pad and closing the subsystem leaves no virtual device behind for a later test
    // that expects none.
    SDL_DetachVirtualJoystick(id);
    SDL_QuitSubSystem(SDL_INIT_GAMEPAD);
}

}  // namespace
