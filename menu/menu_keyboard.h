// The keyboard entry's side that the menu frame and the tests use.
#pragma once

// kbd_cut on any buffer of `size` bytes.
int kbd_cut_text(char* text, int size, int max);
char* kbd_text();
int kbd_text_size();
int kbd_max_units();
// A drawn frame brackets the part that may write the entry's text: begin before it reads the
// entry's state, end after its last write. The waiting game thread copies the text only while no
// frame is inside.
void kbd_frame_begin();
void kbd_frame_end();
// What presents the last game image again (which draws the menu); none presents nothing.
void kbd_set_represent(void (*represent)());
// The window, drawn by the frame while the entry types (s: the UI scale).
void keyboard_draw(float s);
