// What the launcher's screens call in parts that are built beside it: the option rows and text
// entry (ui/), the menu's style, tabs and pages (menu/), the launcher's System page, busy overlay
// and update check, and the iOS export page. Each is declared with its owner's signature; the
// seams_*.cpp files give weak stand-ins until the owner is linked.
#pragma once
#include <imgui.h>

#include <string>

#include "runtime/types.h"

struct SDL_Window;

// ---- Option rows and text entry -----------------------------------------------------------------
void opt_begin(const char* page_id, float scale, bool unused = false);
void opt_end();
void opt_split();
void opt_split_end();
void opt_desc_text();
void opt_section(const char* title);
void opt_last_value_pos(float* x, float* y);
void opt_disable_next();
bool opt_action(const char* label, const char* value, const char* desc, bool caps, bool marked);
void opt_frame_reset();
ImGuiKey ui_pad_key(uint32_t joystick_id, uint8_t button, bool down);
void ui_pad_release_all(ImGuiIO& io);
bool ui_text_busy();
bool osk_is_open();
void osk_draw(ImFont* font, float scale);
bool preview_active();
void preview_safe_area(float left, float top, float right, float bottom);

// ---- The menu's style, tabs and pages -----------------------------------------------------------
void menu_style_begin(float scale);
void menu_style_end();
void menu_tabs_draw(float scale, ImFont* font, ImFont* font_big, bool unused, void (*system_page)(float), int page);
void menu_tabs_focus(bool system);
bool menu_preview_frame(float scale, ImFont* font, ImFont* font_big);
bool menu_reset_corner(float size, float scale, ImFont* font, ImFont* font_big, bool unused);
void menu_bar_picture(float width, float scale);
bool controls_ui_took_back();
void menu_sfx_frame(bool menu);
extern int g_tab_request_ext;

// ---- The launcher's System page, busy overlay and update check ----------------------------------
// The release page of a tag is this address followed by the tag.
inline constexpr const char* UPDATE_RELEASE_PAGE = "https://github.com/zorv-vuvavu/zorvrecomp/releases/tag/";
void update_check_start();
std::string update_tag();
std::string tag_label(const std::string& tag, bool with_word);
void draw_busy_overlay(ImVec2 size, const std::string& status, bool demo, bool waiting_prep);
void prelaunch_tab(float scale);
void storage_rows(bool busy);
std::string shown(const std::string& status);
std::string status_hint(const std::string& status);
int onedrive_notice(float scale, float width, bool whole);
void picked(void* userdata, const char* const* files, int filter);
void picked_data(void* userdata, const char* const* files, int filter);
void data_folder_popup();
extern bool g_files_deleted;
extern bool g_df_auto_move, g_df_auto_fresh;
extern std::string g_df_pick;
extern int g_df;
extern bool g_prep_skip_ask;

// ---- The iOS export page ------------------------------------------------------------------------
struct IosExportHost;
void ios_export_ui_init(const IosExportHost* host);
void ios_export_rows(bool ready, bool busy, SDL_Window* window);
bool ios_export_page_requested();
bool iosexport_build_dir(char* path, size_t size);
