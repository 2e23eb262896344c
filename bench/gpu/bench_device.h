// The hidden window and Vulkan device the device benchmarks share.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "gpu/device/device.h"

// Opens the device once per program in a fresh folder /tmp/<prefix>XXXXXX with its own settings
// file, a hidden window and no validation. Aborts when the folder cannot be made.
inline void bench_device_once(const char* prefix) {
    static bool up = [prefix] {
        std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
        if (!mkdtemp(tmpl.data()) || chdir(tmpl.c_str()) != 0) abort();
        setenv("YQVUZURA_SETTINGS", (tmpl + "/zorvrecomp.ini").c_str(), 1);
        setenv("YQVUZURA_HIDDEN", "1", 1);
        setenv("YQVUZURA_NO_MSGBOX", "1", 1);
        // Validation would measure the layer, not us.
        unsetenv("YQVUZURA_VK_VALIDATION");
        ui_window_init();
        return true;
    }();
    (void)up;
}
