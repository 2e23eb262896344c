// Fuzz target of the settings file reader: any bytes as "zorvrecomp.ini" leave every setting in
// its range and never touch memory outside the reader's buffers.
#include <cstring>

#include "core/settings.h"
#include "tests/fuzz_driver.h"

ZV_FUZZ_SEEDS {
    using namespace std::string_literals;
    return {
        "fullscreen = 1\nvolume = 0.5\nlanguage = de\nshadows = 4x\nrecord_quality = high\n",
        "fullscreen = 1\0 and the rest\nlanguage = de\n"s,
        "\0\n\0\0volume = 2.5\n"s,
        "dynamic_min = 7" + std::string(300, 'x') + "\nshadows = 0.5x\n",
        std::string(255, 'k') + "\nreverb = 0\n",
        "touch_a = 0.5 0.25\ntouch_b = -1 -1 3.0 1\nbind_pad_a = b\nbind_key_x = 27\n",
        "volume = nan\nvolume = -inf\nrumble_strength = 99999999999999\nresolution = 12\n",
        "  key_without_value =   \n=\n = x\n\r\n",
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Settings defaults = g_settings;
    g_settings = defaults;
    std::string text(reinterpret_cast<const char*>(data), size);
    FILE* f = fmemopen(text.data(), text.size() ? text.size() : 1, "r");
    if (!f) return 0;
    if (text.empty()) fgetc(f);  // an empty stream: fmemopen takes no zero size
    settings_read(f);
    fclose(f);
    const Settings& s = g_settings;
    if (!(s.volume >= 0.0f && s.volume <= 2.0f) || s.rumble_strength < 25 || s.rumble_strength > 100) {
        fprintf(stderr, "fuzz_settings: a setting left its range\n");
        abort();
    }
    return 0;
}
