// Open and reboot cycles: renderers and outputs opened, playing through SDL's dummy driver, then
// torn down by the reboot's reset hook (some outputs closed by the game first). Built as is, and
// under ThreadSanitizer and LeakSanitizer by scripts/audio_sanitizers.sh.
#include <gtest/gtest.h>

#include "tests/media/audio_sdl_util.h"

namespace {

Service* open_with(ServiceHandler h, u32 cmd, std::vector<u8> raw) {
    IpcRequest rq{};
    IpcResponse rs{};
    rq.cmd = cmd;
    rq.raw = raw.data();
    rq.raw_size = (u32)raw.size();
    h(nullptr, &rq, &rs);
    EXPECT_EQ(rs.object_count, 1);
    return rs.object_count ? rs.objects[0] : nullptr;
}

void call(Service* s, u32 cmd, const std::vector<u8>& raw = {}, u64 a = 0, u64 a_size = 0) {
    IpcRequest rq{};
    IpcResponse rs{};
    rq.cmd = cmd;
    rq.raw = raw.data();
    rq.raw_size = (u32)raw.size();
    if (a_size) rq.a[rq.na++] = {a, a_size};
    s->handler(s, &rq, &rs);
}

// Services the test made without sessions: the IPC layer never saw them, so the test frees them.
void drop(Service* s) {
    free(s->name);
    delete s;
}

}  // namespace

TEST(AudioCycles, HundredOpenAndRebootCyclesLeaveNothing) {
    setenv("SDL_AUDIO_DRIVER", "dummy", 1);
    setenv("SDL_AUDIO_DUMMY_TIMESCALE", "0", 1);
    aub::reserve_guest();
    kernel_init();
    g_settings.volume = 1.0f;
    std::vector<i16> tone = sdlt::tone(2);
    const u64 data = sdlt::MEM + 0x200000, desc = sdlt::MEM + 0x10000;
    memcpy((void*)data, tone.data(), tone.size() * 2);
    memcpy((void*)sdlt::MEM, tone.data(), 2400);
    for (int cycle = 0; cycle < 100; cycle++) {
        Service* ren = open_with(audren_u, 0, aub::Params().bytes());
        ASSERT_NE(ren, nullptr);
        AudioRenderer* r = (AudioRenderer*)ren->user;
        aub::Voice v;
        v.is_new = 1;
        v.wb[0] = aub::wave(sdlt::MEM, 2400, 0, 1200);
        v.wb[0].loop = 1;
        v.wb[0].loop_count = -1;
        std::vector<u8> block = aub::mono_block(v).build(), reply(0x1000);
        request_update(r, block.data(), block.size(), reply.data(), reply.size());
        call(ren, 5);
        std::vector<u8> params = {0x80, 0xBB, 0, 0, 2, 0, 0, 0};
        Service* out = open_with(audout_u, 1, params);
        ASSERT_NE(out, nullptr);
        u64 d[5] = {0, data, 4800, 4800, 0};
        memcpy((void*)desc, d, sizeof d);
        for (u64 tag = 0; tag < 3; tag++) {
            std::vector<u8> raw(8);
            memcpy(raw.data(), &tag, 8);
            call(out, 3, raw, desc, 40);
        }
        call(out, 1);
        ASSERT_TRUE(sdlt::wait_for([&] { return __atomic_load_n(&r->frames, __ATOMIC_RELAXED) >= 2; }));
        if (cycle % 2) audout_close(out);  // the game let it go before the reboot
        audio_reset();
        for (int i = 0; i < AUDIO_TRACK_SLOTS; i++) {
            ASSERT_EQ(g_rens[i], nullptr);
            ASSERT_EQ(g_outs[i], nullptr);
        }
        audout_close(out);  // the session's close after the reset finds nothing to do
        kernel_reset();
        drop(ren);
        drop(out);
    }
}
