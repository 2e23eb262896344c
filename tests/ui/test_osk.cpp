// Text entry: a field the pad activates opens the on-screen keyboard over a copy of its text; the
// keyboard's edits, its limits and its UTF-8 handling; the pad's buttons as ImGui keys.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>
#include <string>
#include <thread>

#include "core/settings.h"
#include "tests/ui/imgui_harness.h"
#include "ui/opt_rows.h"
#include "ui/osk_internal.h"
#include "ui/text_entry.h"

namespace {

// One text field in the page window and the keyboard drawn after it.
struct FieldRig {
    // Drawing goes through ui, which runs the page body and then the keyboard that the constructor
    // hangs behind it.
    zvt::ImGuiHarness ui;
    char buf[64] = "";
    // Kept apart from the real size of buf, so a test can claim a smaller field and check that the
    // bytes behind it stay untouched.
    size_t size = sizeof buf;
    ImGuiInputTextFlags flags = 0;
    int returned = 0;
    // Latched over frames, so a test can ask after several draws whether any of them reported a
    // cancel.
    bool cancelled = false;
    ImGuiID id = 0;
    // The first draw makes the field known to ImGui and fills in id before a test presses
    // anything.
    FieldRig() {
        ui.after([] { osk_draw(nullptr, 1.0f); });
        draw();
    }
    // The keyboard's state lives outside the rig. One still open is cancelled, and a frame is
    // drawn to carry that out while the field's buffer still exists.
    ~FieldRig() {
        if (osk_is_open()) {
            osk_cancel();
            draw();
        }
    }
    void body() {
        returned += ui_input_text("Name", buf, size, flags, nullptr, "Your name");
        // Both this and the cancel query speak of the field just drawn, so no other item may come
        // between.
        id = ImGui::GetItemID();
        cancelled |= ui_input_text_cancelled();
    }
    void draw() {
        ui.frame([&] { body(); });
    }
    void tap(ImGuiKey k) {
        ui.key(k, true), draw();
        ui.key(k, false), draw();
    }
    // Focus the field with the pad's D-pad and press confirm (south on the pad: FaceDown).
    void open_by_pad() {
        // The D-pad press comes first for two reasons: it gives the field the focus, and it makes
        // the pad the source of navigation.
        tap(ImGuiKey_GamepadDpadDown);
        tap(ImGuiKey_GamepadFaceDown);
    }
    // Draws the field under the same label, so it is the same item, and measures it. The result is
    // not added to returned.
    ImVec2 field_centre() {
        ImVec2 c;
        ui.frame([&] {
            ui_input_text("Name", buf, size, flags, nullptr, "Your name");
            c = ImVec2((ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) / 2,
                       (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) / 2);
        });
        return c;
    }
};

}  // namespace

TEST(Osk, AFieldActivatedFromThePadOpensTheKeyboardInsteadOfTextInput) {
    FieldRig rig;
    rig.open_by_pad();
    ASSERT_TRUE(osk_is_open());
    EXPECT_NE(GImGui->ActiveId, rig.id) << "the field itself is not being typed into";
    EXPECT_FALSE(GImGui->PlatformImeData.WantVisible) << "no system keyboard";
    // Text entry counts as busy while the keyboard is open, but nothing is typed into a field
    // directly. A mouse click gives the opposite for the second query.
    EXPECT_TRUE(ui_text_busy());
    EXPECT_FALSE(ui_text_typed_into());
}

TEST(Osk, TypedTextIsWrittenBackOnOkAndReportedOnce) {
    FieldRig rig;
    // Set before the keyboard opens, because it works on a copy taken from the field's text.
    strcpy(rig.buf, "ab");
    rig.open_by_pad();
    ASSERT_TRUE(osk_is_open());
    rig.ui.chars("cd");
    rig.draw();
    EXPECT_STREQ(rig.buf, "ab") << "the field keeps its text until OK";
    // Cleared here so that only the reports from OK onwards are counted.
    rig.returned = 0;
    rig.tap(ImGuiKey_GamepadStart);
    EXPECT_FALSE(osk_is_open());
    EXPECT_STREQ(rig.buf, "abcd");
    EXPECT_EQ(rig.returned, 1);
}

// The text that was there before is upper-cased along with what was typed: "été" and "xy" end as
// "éTéXY". The two bytes of é are not ASCII letters and pass through unchanged.
TEST(Osk, AnUpperCaseFieldStoresAsciiUpperCasedAndLeavesOtherCharactersAlone) {
    FieldRig rig;
    rig.flags = ImGuiInputTextFlags_CharsUppercase;
    strcpy(rig.buf, "\xC3\xA9t\xC3\xA9");  // "été"
    rig.open_by_pad();
    ASSERT_TRUE(osk_is_open());
    rig.ui.chars("xy");
    rig.draw();
    rig.tap(ImGuiKey_Enter);
    EXPECT_STREQ(rig.buf, "\xC3\xA9T\xC3\xA9XY");
}

TEST(Osk, AMouseClickTypesIntoTheFieldDirectly) {
    FieldRig rig;
    // The click needs the field drawn in its own frames, so the body is handed over with it.
    rig.ui.mouse_click(rig.field_centre(), [&] { rig.body(); });
    rig.draw();
    EXPECT_FALSE(osk_is_open());
    rig.ui.chars("hi");
    rig.draw();
    rig.draw();
    // No OK was pressed: with direct typing the characters reach the buffer without the keyboard's
    // copy in between.
    EXPECT_STREQ(rig.buf, "hi");
    EXPECT_TRUE(ui_text_typed_into());
}

// The same two buttons open the keyboard on an ordinary field, so the flag alone makes the
// difference.
TEST(Osk, AReadOnlyFieldNeverOpensTheKeyboard) {
    FieldRig rig;
    rig.flags = ImGuiInputTextFlags_ReadOnly;
    rig.open_by_pad();
    EXPECT_FALSE(osk_is_open());
}

TEST(Osk, ACancelFromAnotherThreadClosesAtTheNextDrawAndKeepsTheText) {
    FieldRig rig;
    strcpy(rig.buf, "keep");
    rig.open_by_pad();
    ASSERT_TRUE(osk_is_open());
    rig.ui.chars("zz");
    rig.draw();
    // The request arrives while the interface keeps drawing.
    std::thread t([] { osk_cancel(); });
    // The other thread only asks for the cancel; drawing carries it out. The bound on the loop
    // turns a lost request into a failed check instead of an endless wait.
    for (int i = 0; i < 100000 && osk_is_open(); i++) rig.draw();
    t.join();
    EXPECT_FALSE(osk_is_open());
    // One more frame lets the field itself learn of the cancel and report it. The typed "zz" was
    // only in the keyboard's copy and goes with it.
    rig.draw();
    EXPECT_STREQ(rig.buf, "keep");
    EXPECT_TRUE(rig.cancelled);
}

// é takes two bytes, C3 A9. Removing just the last one would leave a broken C3 behind the a.
TEST(Osk, BackspaceRemovesAWholeUtf8Character) {
    FieldRig rig;
    strcpy(rig.buf, "a\xC3\xA9");
    rig.open_by_pad();
    ASSERT_TRUE(osk_is_open());
    rig.tap(ImGuiKey_Backspace);
    rig.tap(ImGuiKey_Enter);
    EXPECT_STREQ(rig.buf, "a");
}

TEST(Osk, DeletingTheLastCharacter) {
    struct Case {
        const char* what;
        const char* in;
        const char* out;
    };
    // A character goes with all of its bytes, up to four. Continuation bytes without a lead byte
    // are removed as well, but the a before them is not taken for their start. An empty text stays
    // empty and nothing before it is touched.
    const Case cases[] = {
        {"ascii", "ab", "a"},
        {"two bytes", "a\xC3\xA9", "a"},
        {"three bytes", "a\xE6\x97\xA5", "a"},
        {"four bytes", "a\xF0\x9F\x98\x80", "a"},
        {"stray continuation bytes go alone", "a\x80\x80", "a"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char t[16];
        strcpy(t, c.in);
        osk_delete_last(t);
        EXPECT_STREQ(t, c.out);
    }
}

TEST(Osk, CopiesKeepAtMostSizeMinusOneBytesAndWholeCharacters) {
    struct Case {
        const char* what;
        const char* src;
        size_t size;
        const char* out;
    };
    // Size 8 leaves 7 bytes for text and one for the terminator. "abcdef" with é needs 8, and the
    // seventh byte would be half of é, so the copy ends after 6. With "abcde" and é the character
    // ends exactly at 7 and stays.
    const Case cases[] = {
        {"fits", "abc", 8, "abc"},
        {"exactly size - 1", "abcdefg", 8, "abcdefg"},
        {"cut", "abcdefghij", 8, "abcdefg"},
        {"cut before a two-byte character", "abcdef\xC3\xA9", 8, "abcdef"},
        {"cut before a three-byte character", "abcde\xE6\x97\xA5x", 8, "abcde"},
        {"a character that ends at the limit stays", "abcde\xC3\xA9", 8, "abcde\xC3\xA9"},
        {"size 1", "abc", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char dst[32];
        // The filler shows up any write at or beyond the given size, including padding with zeros.
        memset(dst, 'Z', sizeof dst);
        osk_copy_text(dst, c.size, c.src);
        EXPECT_STREQ(dst, c.out);
        for (size_t i = c.size; i < sizeof dst; i++) ASSERT_EQ(dst[i], 'Z') << "byte " << i << " written";
    }
    char none = 'Z';
    // Size 0 has no room even for the terminator, so not a single byte may be written.
    osk_copy_text(&none, 0, "abc");
    EXPECT_EQ(none, 'Z');
}

TEST(Osk, TheKeyboardNeverWritesMoreThanTheFieldHolds) {
    FieldRig rig;
    // The buffer is larger than the field claims, so a write too far lands on the filler and is
    // seen.
    rig.size = 8;
    memset(rig.buf + 8, 'Z', sizeof rig.buf - 8);
    rig.open_by_pad();
    ASSERT_TRUE(osk_is_open());
    rig.ui.chars("0123456789");
    // More frames than characters, so all ten are taken in even if they arrive one per frame.
    // Seven of them fit beside the terminator.
    for (int i = 0; i < 12; i++) rig.draw();
    rig.tap(ImGuiKey_Enter);
    EXPECT_STREQ(rig.buf, "0123456");
    for (size_t i = 8; i < sizeof rig.buf; i++) ASSERT_EQ(rig.buf[i], 'Z');
}

TEST(Osk, UpperCasingTouchesAsciiLettersOnly) {
    // é and ж are multi-byte, and none of their bytes may be changed as if it were a letter.
    char t[] = "a\xC3\xA9z\xD0\xB6!";
    osk_upper_ascii(t);
    EXPECT_STREQ(t, "A\xC3\xA9Z\xD0\xB6!");
}

TEST(Osk, TheHintOfAPlayStationPadWithLabelledFacesOnAnEmpty32ByteField) {
    // The settings are global, so the whole struct is saved and put back for the tests that
    // follow.
    Settings saved = g_settings;
    g_settings.prompts = 3;  // playstation
    g_settings.face_buttons_by_label = true;
    char line[256];
    // The limit is one less than the field size because of the terminator: 32 gives the 31 in the
    // hint. The smaller of the field and the keyboard's own text buffer counts.
    osk_hint(line, sizeof line, 0, (int)std::min<size_t>(32, OSK_TEXT) - 1, false);
    EXPECT_STREQ(line, "Cross  type      Circle  delete      Options  OK      (0 / 31)");
    g_settings = saved;
}

TEST(PadKeys, ButtonsMapPerFamilyAndLabelSetting) {
    struct Case {
        int prompts;  // 1 nintendo, 2 xbox, 3 playstation
        bool by_label;
        uint8_t button;
        ImGuiKey key;
    };
    // Only buttons 0 and 1 depend on the settings. For the Nintendo family the label setting
    // changes nothing; for the other two it exchanges the pair, so button 0 is FaceRight by place
    // and FaceDown by label. Numbers without a key, up to the highest value 255, give
    // ImGuiKey_None.
    const Case cases[] = {
        {1, false, 0, ImGuiKey_GamepadFaceRight}, {1, true, 0, ImGuiKey_GamepadFaceRight},
        {1, false, 1, ImGuiKey_GamepadFaceDown},  {1, true, 1, ImGuiKey_GamepadFaceDown},
        {2, false, 0, ImGuiKey_GamepadFaceRight}, {2, true, 0, ImGuiKey_GamepadFaceDown},
        {2, false, 1, ImGuiKey_GamepadFaceDown},  {2, true, 1, ImGuiKey_GamepadFaceRight},
        {3, true, 0, ImGuiKey_GamepadFaceDown},   {3, true, 1, ImGuiKey_GamepadFaceRight},
        {3, false, 2, ImGuiKey_GamepadFaceLeft},  {3, true, 3, ImGuiKey_GamepadFaceUp},
        {2, true, 4, ImGuiKey_GamepadBack},       {2, true, 5, ImGuiKey_None},
        {2, true, 6, ImGuiKey_GamepadStart},      {2, true, 7, ImGuiKey_None},
        {2, true, 9, ImGuiKey_GamepadL1},         {2, true, 10, ImGuiKey_GamepadR1},
        {1, true, 11, ImGuiKey_GamepadDpadUp},    {1, true, 12, ImGuiKey_GamepadDpadDown},
        {1, true, 13, ImGuiKey_GamepadDpadLeft},  {1, true, 14, ImGuiKey_GamepadDpadRight},
        {1, true, 15, ImGuiKey_None},             {1, true, 25, ImGuiKey_None},
        {1, true, 26, ImGuiKey_None},             {1, true, 255, ImGuiKey_None},
    };
    Settings saved = g_settings;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.prompts) + (c.by_label ? " by label, button " : " by place, button ") +
                     std::to_string(c.button));
        g_settings.prompts = c.prompts;
        g_settings.face_buttons_by_label = c.by_label;
        EXPECT_EQ(ui_pad_key(7, c.button, true), c.key);
        // The release follows its press before the settings change again, so no remembered press
        // carries over to the next case.
        EXPECT_EQ(ui_pad_key(7, c.button, false), c.key);
    }
    g_settings = saved;
}

// The key is chosen at the press and kept for the release. If the release followed the new
// setting, ImGui would be told to let go of FaceDown while FaceRight stayed down. The new setting
// takes effect with the next press.
TEST(PadKeys, AReleaseGivesTheKeyItsPressGaveAfterTheLabelSettingFlipped) {
    Settings saved = g_settings;
    g_settings.prompts = 2;  // xbox
    g_settings.face_buttons_by_label = false;
    EXPECT_EQ(ui_pad_key(7, 0, true), ImGuiKey_GamepadFaceRight);
    g_settings.face_buttons_by_label = true;
    EXPECT_EQ(ui_pad_key(7, 0, false), ImGuiKey_GamepadFaceRight);
    EXPECT_EQ(ui_pad_key(7, 0, true), ImGuiKey_GamepadFaceDown);
    EXPECT_EQ(ui_pad_key(7, 0, false), ImGuiKey_GamepadFaceDown);
    g_settings = saved;
}

TEST(PadKeys, LabelsFollowTheFamilyAndTheExchangedFaces) {
    struct Case {
        int prompts;
        bool by_label;
        const char *confirm, *back, *start;
    };
    // Confirm and back trade their names with the label setting on the Xbox and PlayStation
    // families, while the start label depends on the family alone.
    const Case cases[] = {
        {1, true, "A", "B", "Plus"},
        {2, false, "B", "A", "Menu"},
        {2, true, "A", "B", "Menu"},
        {3, false, "Circle", "Cross", "Options"},
        {3, true, "Cross", "Circle", "Options"},
    };
    Settings saved = g_settings;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.confirm);
        g_settings.prompts = c.prompts;
        g_settings.face_buttons_by_label = c.by_label;
        EXPECT_STREQ(ui_pad_confirm_label(), c.confirm);
        EXPECT_STREQ(ui_pad_back_label(), c.back);
        EXPECT_STREQ(ui_pad_start_label(), c.start);
    }
    g_settings = saved;
}

TEST(PadKeys, ReleaseAllLetsGoOfEveryKeyAndAnalogValue) {
    zvt::ImGuiHarness ui;
    ui.key(ImGuiKey_GamepadFaceDown, true);
    ui.analog(ImGuiKey_GamepadRStickDown, 0.9f);
    ui.frame();
    ui.frame();
    ASSERT_TRUE(ImGui::IsKeyDown(ImGuiKey_GamepadFaceDown));
    // No frame is drawn after this press, so it sits in ImGui's event queue when everything is
    // released. A release that looked only at the keys already down would miss it.
    ui.key(ImGuiKey_GamepadFaceUp, true);  // still queued
    ui_pad_release_all(ui.io());
    // ImGui can spread a press and a release of the same key over two frames, so two are drawn
    // before looking.
    ui.frame();
    ui.frame();
    EXPECT_FALSE(ImGui::IsKeyDown(ImGuiKey_GamepadFaceDown));
    EXPECT_FALSE(ImGui::IsKeyDown(ImGuiKey_GamepadFaceUp));
    EXPECT_EQ(ImGui::GetKeyData(ImGuiKey_GamepadRStickDown)->AnalogValue, 0.0f);
}

// A text row first goes into editing when activated, and its field then opens the keyboard. After
// OK the row reports the new text once and leaves editing.
TEST(Osk, ATextRowActivatedFromThePadEditsThroughTheKeyboard) {
    zvt::ImGuiHarness ui;
    ui.after([] { osk_draw(nullptr, 1.0f); });
    char name[32] = "Old";
    int confirmed = 0;
    bool editing = false;
    auto draw = [&] {
        ui.frame([&] {
            opt_begin("text", 1.0f);
            confirmed += opt_text("Name", name, sizeof name, "Nobody", "Your name.");
            // Asked by label, inside the page and after the row has been drawn.
            editing = opt_text_editing("Name");
            opt_end();
        });
    };
    auto tap = [&](ImGuiKey k) {
        ui.key(k, true), draw();
        ui.key(k, false), draw();
    };
    opt_focus_first(true);
    draw();
    draw();
    tap(ImGuiKey_GamepadDpadDown);  // the pad is the navigation source
    ASSERT_EQ(opt_focused_row(), 0);
    tap(ImGuiKey_GamepadFaceDown);
    EXPECT_TRUE(editing);
    // The keyboard does not have to open in the frame of the press; the row gets up to three more.
    for (int i = 0; i < 3 && !osk_is_open(); i++) draw();
    ASSERT_TRUE(osk_is_open());
    ui.chars("er");
    draw();
    tap(ImGuiKey_GamepadStart);
    draw();
    EXPECT_FALSE(osk_is_open());
    EXPECT_STREQ(name, "Older");
    EXPECT_EQ(confirmed, 1);
    // Editing may end a frame after the text is written back, so it is checked only after another
    // draw.
    draw();
    EXPECT_FALSE(editing);
}

TEST(Osk, AKeyboardLeftOpenGoesWithItsContextAndNeverWritesThroughIt) {
    // On the heap, so that it can really be freed while the keyboard still had it as its target.
    char* buf = new char[16];
    strcpy(buf, "launcher");
    {
        zvt::ImGuiHarness launcher;
        auto field = [&] { ui_input_text("Name", buf, 16, 0, nullptr, nullptr); };
        launcher.frame(field);
        launcher.tap(ImGuiKey_GamepadDpadDown, field);
        launcher.tap(ImGuiKey_GamepadFaceDown, field);
        // The keyboard is left open on purpose when the block ends and destroys the context.
        ASSERT_TRUE(osk_is_open());
    }
    delete[] buf;
    EXPECT_FALSE(osk_is_open()) << "the launcher's context went with its field";
    zvt::ImGuiHarness menu;
    menu.after([] { osk_draw(nullptr, 1.0f); });
    // Enter is OK for an open keyboard. If the old one had survived, this press would write
    // through the freed buffer.
    menu.key(ImGuiKey_Enter, true);
    menu.frames(3);
    menu.key(ImGuiKey_Enter, false);
    menu.frame();
    EXPECT_FALSE(osk_is_open());
}

// Both contexts stay alive here, so the keyboard has to notice that it is being drawn in one it
// was not opened in.
TEST(Osk, AKeyboardOpenedInOneContextIsCancelledWhenAnotherDrawsIt) {
    char a[16] = "first", b[16] = "";
    zvt::ImGuiHarness launcher, menu;
    auto field = [&] { ui_input_text("Name", a, sizeof a, 0, nullptr, nullptr); };
    launcher.frame(field);
    launcher.tap(ImGuiKey_GamepadDpadDown, field);
    launcher.tap(ImGuiKey_GamepadFaceDown, field);
    ASSERT_TRUE(osk_is_open());
    menu.after([] { osk_draw(nullptr, 1.0f); });
    // Typing and OK are already waiting in the other context. Had the keyboard taken them, the
    // first field would read "firstzz".
    menu.chars("zz");
    menu.key(ImGuiKey_GamepadStart, true);
    menu.frame([&] { ui_input_text("Other", b, sizeof b, 0, nullptr, nullptr); });
    EXPECT_FALSE(osk_is_open());
    EXPECT_STREQ(a, "first");
    // The menu's own field gets nothing either, since the typed characters have no active field
    // there.
    EXPECT_STREQ(b, "");
}
