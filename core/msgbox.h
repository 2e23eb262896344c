// The program's message boxes, drawn by SDL. Registered with the platform layer at start so that
// every part of the runtime shows its boxes through plat_message_box.
#pragma once

// Same contract as PlatMessageBoxFn: the chosen button's index, or -1 when no box could be shown.
int rt_sdl_message_box(int kind, const char* title, const char* text, const char* const* buttons,
                       int nbuttons, int enter_default, int escape_default);
