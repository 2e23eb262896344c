// Fuzz target of the scripts of automated runs and of the binding lines of the settings file: any
// text gives items within their fields and bindings within their tables.
#include <cstring>
#include <string>

#include "media/bind.h"
#include "media/input_script.h"
#include "tests/fuzz_driver.h"

ZV_FUZZ_SEEDS {
    return {
        "g100:A:5,0:STICK_45:9,3:RSTICK_LEFT,x:B,,",
        "h5:key:Left Shift:3,7:type:H{Return}i{,9:pad:rtrigger,1:lstick:5/-7,2:mouse:@1.5/2,3:shot:a",
        "b10:pad:menu1:guide+south,20:reset:key,30:pad:menu2:clear,40:key:a:esc,1:pad",
        "r300:60",
        "kbind_pad_menu1\nlshoulder+rshoulder",
        "kbind_key_ls_up\nLeft Shift",
        "kbind_pad_a\nrtrigger",
        "s../x",
        "g" + std::string(20000, ','),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0]) {
        case 'g': {
            bool cut = false;
            std::vector<GameItem> items = input_game_script_parse(text.c_str(), &cut);
            GameState st = input_game_script_at(items, items.empty() ? 0 : items[0].start);
            if (st.buttons >> 16) abort();
            break;
        }
        case 'h':
            for (const HostItem& h : input_host_script_parse(text.c_str()))
                if (h.kind.size() > 7 || h.arg.size() > 399) abort();
            break;
        case 'b':
            for (const BindItem& b : input_bind_script_parse(text.c_str()))
                if (b.device.size() > 7 || b.subject.size() > 15 || b.arg.size() > 39) abort();
            break;
        case 'r': {
            u32 s = 0, l = 0;
            input_record_at_parse(text.c_str(), &s, &l);
            break;
        }
        case 's': {
            char out[256];
            if (input_shot_path(text.c_str(), out, sizeof out) && (strchr(out + 6, '/') || strstr(text.c_str(), "..")))
                abort();
            break;
        }
        case 'k': {
            size_t nl = text.find('\n');
            if (nl == std::string::npos) break;
            bind_settings_load(text.substr(0, nl).c_str(), text.c_str() + nl + 1);
            for (auto& c : g_bind_pad)
                if (c < 0 || c >= BIND_HOST_CODES) abort();
            for (auto& c : g_bind_key)
                if (c < 0 || c >= BIND_SCANCODES) abort();
            for (auto& chord : g_bind_menu)
                if (chord[0] >= BIND_SDL_BUTTONS || chord[1] >= BIND_SDL_BUTTONS) abort();
            if (g_bind_menu[0][0] < 0 && g_bind_menu[1][0] < 0) abort();
            break;
        }
        default: break;
    }
    return 0;
}
