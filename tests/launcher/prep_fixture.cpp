// The stages are assembled by the translator tests' assembler and packed as the game packs them,
// so the preparation indexes, translates, compiles and builds each as it would the game's.
#include "tests/launcher/prep_fixture.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/gpu/pipes_test_util.h"

namespace {

pt::Code from_image(const masm::Image& img) { return {img.bytes, img.size, (u32)(img.bytes.size() - img.size)}; }

pt::Code vertex_stage() {
    using namespace masm;
    Program p(Program::Kind::Graphics);
    p.op(ald(0, 0x80, 4));
    p.op(ast(0, 0x70, 4));
    p.op(exit_());
    return from_image(p.finish());
}

// A constant colour per tag, so every program's code (and hash) is its own.
pt::Code fragment_stage(u32 tag) {
    using namespace masm;
    Program p(Program::Kind::Graphics, GraphicsHeader{.output_mask = 0xF});
    p.const_word(tag);
    for (u8 r = 0; r < 4; r++) p.op(mov32i(r, 0x3c000000u + tag * 4 + r));
    p.op(exit_());
    return from_image(p.finish());
}

std::string hex(u64 v) {
    char buf[24];
    snprintf(buf, sizeof buf, "%016llx", (unsigned long long)v);
    return buf;
}

bool write_bytes(const std::string& path, const void* data, size_t size) {
    std::ofstream f(path, std::ios::binary);
    f.write((const char*)data, (std::streamsize)size);
    return (bool)f;
}

}  // namespace

bool prep_fixture_write(const std::string& game_root, const std::string& list_path, int programs) {
    std::vector<pt::Code> codes{vertex_stage()};
    for (int i = 0; i < programs; i++) codes.push_back(fragment_stage((u32)i + 1));
    std::string dir = game_root + "/romfs/shader";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::vector<u8> container = pt::bnsh(codes);
    if (!write_bytes(dir + "/launcher.bfsha", container.data(), container.size())) return false;
    std::string list, vs = hex(codes[0].hash());
    for (int i = 1; i <= programs; i++) {
        std::string pair = "G vs=" + vs + " fs=" + hex(codes[(size_t)i].hash()) + " f=0 a=2e s=10/0 c=25 d=0 n=1 m=f";
        list += pair + " b=0 B= k=0 t=2 p=1\n";
        list += pair + " b=1 B=0005060506010100 k=0 t=2 p=1\n";
    }
    return write_bytes(list_path, list.data(), list.size());
}
