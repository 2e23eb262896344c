// Saving a texture's picture as a PNG for debug dumps and screenshots.
#pragma once
#include "plat/types.h"

struct NvnTexture;

// What a save does besides copying the picture.
enum : u32 {
    SAVE_SHOT_CROP = 1u << 0,      // cut to the present path's window-shot crop
    SAVE_UPRIGHT = 1u << 1,        // the picture is already upright: never flipped
    SAVE_SCREEN_FILTER = 1u << 2,  // apply the screen filter of the settings
};

// A save path lies under the data folder's "build/": relative, starting "build/", naming a file,
// without "." or ".." components.
bool save_path_ok(const char* path);
// Saves the picture of a colour texture (the drawn part of a scaled one) as a PNG at path with the
// SAVE_* flags; waits for the GPU. False (with a log line) when it could not.
bool renderer_save_texture_tex(NvnTexture* tex, const char* path, u32 flags);
