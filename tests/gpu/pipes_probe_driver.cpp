// Test driver of the graphics-pipeline-library probe: brings the device up (the probe switch is
// read there), prepares two pipelines of translated stages and ends preparation, which runs the
// probe. Run in a fresh data folder (the working directory) with YQVUZURA_VK_GPL_PROBE set.
#include <chrono>
#include <thread>

#include "gpu/device/device.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/shaders/prep.h"
#include "tests/gpu/pipes_test_util.h"

int main() {
    ui_window_init();
    masm::Image vs = pt::passthrough_vs(), fs = pt::constant_fs(1, 2, 3, 4);
    ShaderBlob b1{(const u8*)vs.data(), (u32)vs.bytes.size(), 0, 0, vs.size, 0};
    ShaderBlob b2{(const u8*)fs.data(), (u32)fs.bytes.size(), 0, 0, fs.size, 0};
    const char* lines[] = {"G vs=11 fs=22 a=2e s=10/0 c=25 m=f b=0 t=2 p=1",
                           "G vs=11 fs=22 a=2e s=10/0 c=25 m=f b=1 B=0005060506010100 t=2 p=1"};
    for (const char* line : lines) {
        ShaderRec r;
        if (!shader_rec_parse(line, &r) || !renderer_prepare(&r, &b1, &b2)) return 2;
    }
    while (renderer_prepare_pending()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    renderer_prepare_end();
    return vk_validation_errors() ? 4 : 0;
}
