// Fuzz target of the update check's walk: any bytes as the service's answer. A tag the walk picks
// is always one of the known forms, of tag bytes only, and newer than this build.
#include <cstdlib>

#include "launcher/update_check.h"
#include "tests/fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    std::string best = update_best_tag(text, size, 8192);
    if (!best.empty()) {
        if (tag_rank(best) <= 8192) abort();
        for (unsigned char c : best)
            if (!isalnum(c) && c != '.' && c != '_' && c != '-') abort();
    }
    tag_label(std::string(text, size), true);
    tag_label(best, false);
    return 0;
}

ZV_FUZZ_SEEDS {
    return {update_answer_from_tags("beta_1,v0.2.0,beta_3"),
            "[{\"tag_name\": \"v1.2.3\", \"name\": \"x\"}, {\"tag_name\": \"beta_2.7\"}]",
            "\"tag_name\": \"experimental-20250131abc\"", "\"tag_name\": \"test-foo\"",
            "\"tag_name\":\"beta_99999999999999999999\""};
}
