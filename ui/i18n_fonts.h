// Interface fonts for every interface language: the glyph ranges of the current language and the
// system fonts merged into each base font for the scripts the interface's own fonts lack.
//
// Used only by the interface thread that builds fonts (the launcher's main thread or the menu's
// presenting thread), never by both at once.
#pragma once
#include "imgui.h"

// The current language's range set: Latin, the punctuation the interface draws, every language's
// own name, and the characters of its translations (nothing above U+FFFF). Built on first use and
// never changed, so the pointer stays valid for the process (an atlas keeps it). Pass it for every
// font added, base fonts included.
const ImWchar* i18n_glyph_ranges();

// Merges one fallback font per script into the font added last (of pixel size `size`); the
// current language's script comes first, so its own font draws the characters the scripts share.
// Japanese, Chinese and Korean fallbacks are `scale` times the size, lowered onto the base line.
// Font files are read once per process and shared by every atlas; candidates that are missing
// are skipped quietly.
void i18n_merge_fonts(ImFontAtlas* atlas, float size, float scale);

// True when the atlas was never built or was built for another language than the current one;
// then it records the current language for it. Asked before every frame: on true the owner
// rebuilds its fonts and uploads the font texture again.
bool i18n_fonts_stale(ImFontAtlas* atlas);

// Tests only: look the system candidates up under this folder (null: the real paths), and count
// the font files read so far.
void i18n_fonts_use_root(const char* root);
int i18n_font_reads();
