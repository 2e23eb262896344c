// The suite set-up shared by executor tests on the device: a private folder as working directory
// holding the settings file, a hidden window without message boxes, the guest range reserved.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "runtime/nvn/vulkan/device.h"
#include "tests/runtime/exec_test_util.h"
#include "tests/test_util.h"

namespace zvt {

// Makes the folder (prefix names it) and opens the window; the caller deletes the folder after
// leaving it.
inline void exec_display_suite_setup(TempDir** dir, const char* prefix) {
    *dir = new TempDir(nullptr, prefix);
    ASSERT_FALSE((*dir)->path.empty());
    ASSERT_EQ(chdir((*dir)->path.c_str()), 0);
    setenv("YQVUZURA_SETTINGS", (**dir / "zorvrecomp.ini").c_str(), 1);
    setenv("YQVUZURA_HIDDEN", "1", 1);
    setenv("YQVUZURA_NO_MSGBOX", "1", 1);
    exec_reserve_guest();
    ui_window_init();
}

inline void exec_display_suite_teardown(TempDir* dir) {
    (void)!chdir("/");
    delete dir;
}

}  // namespace zvt
