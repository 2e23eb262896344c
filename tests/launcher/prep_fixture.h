// A game's shaders for the background preparation: one shader container in the romfs and a key
// list of graphics pipelines over it, enough work to keep every build worker busy for a while.
#pragma once
#include <string>

// Writes game_root + "/romfs/shader/launcher.bfsha" with `programs` fragment stages beside one
// vertex stage, and at list_path a key list with an opaque and a blended pipeline of each program
// (the list YQVUZURA_SHADER_LIST names). False when a file cannot be written.
bool prep_fixture_write(const std::string& game_root, const std::string& list_path, int programs);
