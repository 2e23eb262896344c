// The launcher: the start screen the boot loop shows before the game and after "Return to
// Launcher". It runs on the process main thread, draws with a Dear ImGui context of its own on the
// program's window, and returns when the game is to start.
#pragma once

// Runs the start screen for the game root (the data folder's game folder). Returns when the user
// (or an automation hook) chose to play, with the settings saved; QUIT and a window close end the
// process instead.
extern "C" void launcher_run(const char* root);
// Asks the launcher to play as soon as the game is ready, from any thread (an entry for the game
// library or a host; nothing in the program calls it).
extern "C" void launcher_play_seed();
// Takes a request of launcher_play_seed: true once per request.
bool launcher_take_play_seed();
// 1 while the start screen runs; nothing in the program reads it.
extern "C" int g_start_screen;
