// The settings file hands the input bindings' lines to them: registered when the input code is
// linked into a program.
#include "media/bind.h"
#include "core/settings.h"

namespace {
[[maybe_unused]] const bool g_binding_lines_registered =
    (settings_set_binding_lines(bind_settings_load, bind_settings_save), true);
}  // namespace
