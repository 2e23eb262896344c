// A shader preparation without a GPU: it reports progress over ten made-up programs and stops
// when asked, and remembers what it was asked to prepare.
#include <atomic>
#include <string>

#include "gpu/shaders/prep.h"
#include "tests/launcher/fake_prep.h"

std::atomic<int> g_fake_prep_runs{0};
std::string g_fake_prep_romfs;

bool shader_prep_run(const char* romfs, PrepProgress progress, const std::atomic<u32>* skip) {
    g_fake_prep_runs++;
    g_fake_prep_romfs = romfs ? romfs : "";
    for (int i = 0; i <= 10; i++) {
        if (skip && skip->load()) break;
        if (progress) progress(i, 10);
    }
    return true;
}
