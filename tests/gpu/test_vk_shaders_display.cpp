// GLSL to SPIR-V: the built-in shaders, the SPIR-V cache, reflection and the vertex
// no-contraction rewrite. Runs in a fresh data folder per test program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gpu/device/device.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/shaders/shaders.h"

namespace fs = std::filesystem;

namespace {

// Absolute path of the run folder, filled in by the suite's setup. Paths below cache/ are relative
// and depend on the working directory instead.
std::string g_dir;

// The tests share one data folder per program (ctest runs each case as its own process; the SPIR-V
// cache keeps its folder for the process).
class VkShadersDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char t[] = "/tmp/zv_vkshd_XXXXXX";
        g_dir = mkdtemp(t);
        // Comes before any shader is compiled, because the SPIR-V cache lies below the working
        // directory.
        ASSERT_EQ(chdir(g_dir.c_str()), 0);
        setenv("YQVUZURA_SETTINGS", (g_dir + "/zorvrecomp.ini").c_str(), 1);
        setenv("YQVUZURA_HIDDEN", "1", 1);
        setenv("YQVUZURA_NO_MSGBOX", "1", 1);
    }
    static void TearDownTestSuite() {
        // The window's exit handler saves the pipeline cache into the working directory when it
        // changed: save it here first, so nothing is written into "/" at exit.
        if (ui_window()) vk_pipeline_cache_save();
        (void)!chdir("/");
        // Removed only after the process has stepped out of the folder.
        fs::remove_all(g_dir);
    }
};

// Copies the words into a vector and frees the original, which belongs to the caller. A failed
// compile gives an empty vector, so callers check for that before using the result.
std::vector<u32> compile(const char* glsl, int kind, const char* name = "test") {
    u32 n = 0;
    u32* w = vk_glsl_to_spirv(glsl, kind, name, &n);
    std::vector<u32> v;
    if (w) v.assign(w, w + n);
    free(w);
    return v;
}

bool spirv_val(const std::vector<u32>& words, const std::string& name) {
    std::string path = g_dir + "/" + name + ".spv";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before spirv-val opens it.
    std::ofstream(path, std::ios::binary).write((const char*)words.data(), (std::streamsize)words.size() * 4);
    std::string cmd = "spirv-val --target-env vulkan1.3 '" + path + "' 2>&1";
    // Judged by the exit status alone, so a missing spirv-val also counts as invalid.
    return system(cmd.c_str()) == 0;
}

// The file name is the key in 16 hex digits. The key is the one for shaders compiled without
// optimisation, which is what compile() asks for.
std::string cache_path(const char* glsl, int kind) {
    char p[64];
    snprintf(p, sizeof p, "cache/spirv/%016llx.spv",
             (unsigned long long)vk_spirv_cache_key(glsl, kind, false));
    return p;
}

// Decorations NoContraction per target id.
int no_contraction_count(const std::vector<u32>& w, u32 id) {
    int n = 0;
    // SPIR-V has a five-word header, then instructions whose first word holds the word count in
    // its upper half and the opcode in its lower half. A count of zero ends the walk, since it
    // would never move on.
    for (size_t i = 5; i < w.size() && (w[i] >> 16);) {
        u32 wc = w[i] >> 16;
        // Opcode 71 is OpDecorate and decoration 42 is NoContraction. A first word of 0x00030047
        // is thus a decoration of three words, followed by the target id and the decoration.
        if ((w[i] & 0xFFFF) == 71 && wc >= 3 && w[i + 1] == id && w[i + 2] == 42) n++;
        i += wc;
    }
    return n;
}

std::vector<u32> results_of(const std::vector<u32>& w, u32 opcode) {
    std::vector<u32> ids;
    for (size_t i = 5; i < w.size() && (w[i] >> 16);) {
        u32 wc = w[i] >> 16;
        // Word 2 is the result id only for instructions that have a result type in word 1, as the
        // arithmetic ones do; other opcodes would give wrong ids.
        if ((w[i] & 0xFFFF) == opcode) ids.push_back(w[i + 2]);
        i += wc;
    }
    return ids;
}

}  // namespace

TEST_F(VkShadersDisplay, EveryBuiltinCompilesValidatesAndMakesAModule) {
    // Compiling needs no device, but making the shader modules does.
    ui_window_init();
    std::vector<std::string> names;
    for (int i = 0; k_builtin_names[i]; i++) names.push_back(k_builtin_names[i]);
    // Variants of the clear shader whose suffix gives the output's type and location; u3 stands
    // for a uvec4 at location 3, as checked below.
    for (const char* extra : {"clear.frag.u3", "clear.frag.i0", "clear.frag.f7"}) names.push_back(extra);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const char* text = nullptr;
        int kind = -1;
        // Room for source text that is put together on demand. It has to live as long as text is
        // used, since text may point into it.
        char buf[512];
        ASSERT_TRUE(vk_builtin_source(name.c_str(), &text, &kind, buf, sizeof buf));
        std::vector<u32> words = compile(text, kind, name.c_str());
        ASSERT_FALSE(words.empty());
        EXPECT_TRUE(spirv_val(words, name));
        VkShaderModule m = vk_builtin_shader(name.c_str());
        EXPECT_NE(m, VK_NULL_HANDLE);
        EXPECT_EQ(vk_builtin_shader(name.c_str()), m) << "a built-in is compiled once";
    }
    const char* text = nullptr;
    int kind = -1;
    char buf[512];
    ASSERT_TRUE(vk_builtin_source("clear.frag.u3", &text, &kind, buf, sizeof buf));
    EXPECT_NE(strstr(text, "layout(location = 3) out uvec4 o;"), nullptr) << text;
    // The clear value arrives as floats, so for an integer target its bits are taken over
    // unchanged instead of being converted.
    EXPECT_NE(strstr(text, "floatBitsToUint(pc.c)"), nullptr) << text;
    // Pins the position in the table, so inserting a name before it fails here.
    EXPECT_STREQ(k_builtin_names[13], "clear.frag.none");
    ASSERT_TRUE(vk_builtin_source("clear.frag.none", &text, &kind, buf, sizeof buf));
    EXPECT_STREQ(text, "#version 450\nvoid main() {}\n");
    for (const char* bad : {"smaa_nope.frag", "clear.frag.", "clear.frag.ux", "present.vert2"})
        EXPECT_FALSE(vk_builtin_source(bad, &text, &kind, buf, sizeof buf)) << bad;
    EXPECT_EQ(vk_validation_errors(), 0u);
}

TEST_F(VkShadersDisplay, UnknownBuiltinIsFatal) {
    // Runs in a child process, so the fatal exit does not end the test program; the message is
    // matched against what the child prints to stderr.
    EXPECT_DEATH(vk_builtin_shader("smaa_nope.frag"), "no built-in shader smaa_nope.frag");
}

TEST_F(VkShadersDisplay, ReflectionMatchesTheDeclaredBindings) {
    struct Case {
        const char* what;
        int kind;
        const char* glsl;
        // Each entry is set, binding and VkDescriptorType: 0 sampler, 1 combined image sampler, 2
        // sampled image, 6 uniform buffer, 7 storage buffer. An array such as tex[4] is one entry,
        // and push constants give none.
        std::vector<ReflectedBinding> want;
    } cases[] = {
        {"fragment resources", VK_SHADER_FRAGMENT,
         "#version 450\n"
         "layout(set = 1, binding = 2) uniform sampler2D tex[4];\n"
         "layout(set = 1, binding = 5) uniform texture2D img;\n"
         "layout(set = 1, binding = 6) uniform sampler smp;\n"
         "layout(set = 1, binding = 0) uniform U { vec4 k; } u;\n"
         "layout(push_constant) uniform P { vec4 p; } pc;\n"
         "layout(location = 0) out vec4 o;\n"
         "void main() { o = texture(tex[1], u.k.xy) + texture(sampler2D(img, smp), pc.p.xy); }\n",
         {{1, 2, 1}, {1, 5, 2}, {1, 6, 0}, {1, 0, 6}}},
        {"compute buffers", VK_SHADER_COMPUTE,
         "#version 450\nlayout(local_size_x = 1) in;\n"
         "layout(set = 1, binding = 3) buffer S { uint v[]; } s;\n"
         "layout(set = 2, binding = 0) readonly buffer G { uint g[]; } gm[2];\n"
         "layout(binding = 18) uniform R { vec4 r; } rs;\n"
         "void main() { s.v[0] = gm[1].g[0] + uint(rs.r.x); }\n",
         {{1, 3, 7}, {2, 0, 7}, {0, 18, 6}}},
        {"nothing bound", VK_SHADER_VERTEX,
         "#version 450\nvoid main() { gl_Position = vec4(0.0); }\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u32> w = compile(c.glsl, c.kind);
        ASSERT_FALSE(w.empty());
        ReflectedBinding out[16];
        u32 n = vk_reflect(w.data(), (u32)w.size(), out, 16);
        // With the counts equal, finding every expected entry below is enough to show that nothing
        // extra was reported.
        ASSERT_EQ(n, c.want.size());
        // Records come in id order; compare as sets.
        for (const ReflectedBinding& e : c.want) {
            bool found = false;
            for (u32 i = 0; i < n; i++)
                found |= out[i].set == e.set && out[i].binding == e.binding && out[i].type == e.type;
            EXPECT_TRUE(found) << "set " << e.set << " binding " << e.binding << " type " << e.type;
        }
        if (n > 1) {
            EXPECT_EQ(vk_reflect(w.data(), (u32)w.size(), out, 1), 1u) << "cap honoured";
        }
    }
    // A binding without a DescriptorSet decoration counts as set 0: drop the decoration by turning
    // it into a Binding decoration of an id nobody reads.
    std::vector<u32> w = compile(cases[0].glsl, VK_SHADER_FRAGMENT);
    for (size_t i = 5; i < w.size() && (w[i] >> 16);) {
        u32 wc = w[i] >> 16;
        // Decoration 34 is DescriptorSet. Word 3 of the header is the bound that all ids stay
        // under, so adding 1000 gives a target that does not exist. The instruction keeps its
        // length, and the walk stays in step.
        if ((w[i] & 0xFFFF) == 71 && wc >= 4 && w[i + 2] == 34) w[i + 1] = w[3] + 1000;
        i += wc;
    }
    ReflectedBinding out[16];
    u32 n = vk_reflect(w.data(), (u32)w.size(), out, 16);
    ASSERT_EQ(n, 4u);
    for (u32 i = 0; i < n; i++) EXPECT_EQ(out[i].set, 0u);
    // Not SPIR-V, or too short: nothing.
    u32 junk[6] = {0x12345678, 0, 0, 10, 0, 0};
    EXPECT_EQ(vk_reflect(junk, 6, out, 16), 0u);
    EXPECT_EQ(vk_reflect(w.data(), 4, out, 16), 0u);
}

TEST_F(VkShadersDisplay, SecondRunTakesEveryShaderFromTheCacheAndDamagedFilesAreRecompiled) {
    std::vector<std::string> texts;
    for (int i = 0; i < 12; i++)
        texts.push_back("#version 450\nlayout(location = 0) out vec4 o;\nvoid main() { o = vec4(" +
                        std::to_string(i) + ".0); }\n");
    // The counters run on for the whole process, so the checks compare differences and not totals.
    SpirvCacheStats s0 = vk_spirv_cache_stats();
    std::vector<std::vector<u32>> first;
    for (auto& t : texts) first.push_back(compile(t.c_str(), VK_SHADER_FRAGMENT));
    SpirvCacheStats s1 = vk_spirv_cache_stats();
    // The texts differ only in their constant, which is enough for twelve separate keys and so
    // twelve compiles.
    EXPECT_EQ(s1.compiles - s0.compiles, texts.size());
    EXPECT_EQ(s1.stores - s0.stores, texts.size());
    for (size_t i = 0; i < texts.size(); i++)
        EXPECT_EQ(compile(texts[i].c_str(), VK_SHADER_FRAGMENT), first[i]);
    SpirvCacheStats s2 = vk_spirv_cache_stats();
    EXPECT_EQ(s2.hits - s1.hits, texts.size()) << "every shader from the cache";
    EXPECT_EQ(s2.compiles, s1.compiles);
    // Each shader has its file, and no temporary files are left behind (the folder may also hold
    // the files of other tests of this program).
    for (auto& t : texts) EXPECT_TRUE(fs::is_regular_file(cache_path(t.c_str(), VK_SHADER_FRAGMENT))) << t;
    for (auto& e : fs::directory_iterator("cache/spirv")) EXPECT_EQ(e.path().extension(), ".spv") << e.path();

    // Damaged files: never trusted, compiled again and replaced with a good one.
    const std::string& t = texts[0];
    std::string path = cache_path(t.c_str(), VK_SHADER_FRAGMENT);
    std::vector<u32> good = first[0];
    struct Damage {
        const char* what;
        std::vector<u8> bytes;
    };
    std::vector<u8> raw((const u8*)good.data(), (const u8*)good.data() + good.size() * 4);
    std::vector<u8> wrong_magic = raw;
    wrong_magic[0] ^= 0xFF;
    std::vector<u8> flipped_count = raw;
    // Byte 22 is the low byte of the first instruction's word count in little-endian order. The
    // count of 2 becomes 255, which reaches past the end of this small module.
    flipped_count[5 * 4 + 2] = 0xFF;  // first instruction claims a huge word count
    // The module ends in OpReturn and OpFunctionEnd, one word each. Cutting 8 bytes therefore
    // leaves only whole instructions, so checking word counts alone would accept it; cutting 12
    // also takes a word off the store before them.
    Damage damages[] = {
        {"20 bytes", std::vector<u8>(raw.begin(), raw.begin() + 20)},
        {"cut after an instruction", std::vector<u8>(raw.begin(), raw.end() - 8)},
        {"cut mid-instruction", std::vector<u8>(raw.begin(), raw.end() - 12)},
        {"not a multiple of 4", std::vector<u8>(raw.begin(), raw.end() - 1)},
        {"wrong magic", wrong_magic},
        {"word count past the end", flipped_count},
        {"empty", {}},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write((const char*)d.bytes.data(), (std::streamsize)d.bytes.size());
        SpirvCacheStats a = vk_spirv_cache_stats();
        EXPECT_EQ(compile(t.c_str(), VK_SHADER_FRAGMENT), good);
        SpirvCacheStats b = vk_spirv_cache_stats();
        // Exactly one compile shows that the damaged file was neither used nor tried again; the
        // size check below shows that a good one took its place.
        EXPECT_EQ(b.compiles - a.compiles, 1u);
        EXPECT_EQ(fs::file_size(path), good.size() * 4) << "the damaged file was replaced";
    }

    // Kind and optimisation change the key; the name does not.
    const char* g = texts[1].c_str();
    EXPECT_NE(vk_spirv_cache_key(g, VK_SHADER_VERTEX, false), vk_spirv_cache_key(g, VK_SHADER_FRAGMENT, false));
    EXPECT_NE(vk_spirv_cache_key(g, VK_SHADER_FRAGMENT, false), vk_spirv_cache_key(g, VK_SHADER_FRAGMENT, true));
    SpirvCacheStats c0 = vk_spirv_cache_stats();
    // Same text and kind under a different name, so it must come from the cache.
    compile(g, VK_SHADER_FRAGMENT, "another name");
    EXPECT_EQ(vk_spirv_cache_stats().hits - c0.hits, 1u);
    // The key: FNV-1a from (kind XOR offset basis) + 3.
    u64 k = (0ull ^ 0xCBF29CE484222325ull) + 3;
    // One round for the single character: XOR first, then multiply by the FNV prime.
    k = (k ^ 'a') * 0x100000001B3ull;
    EXPECT_EQ(vk_spirv_cache_key("a", 0, false), k);
    EXPECT_EQ(vk_spirv_cache_key("a", 0, true), k ^ 0x9E3779B97F4A7C15ull);
    // The kind is sign-extended to 64 bits before the XOR, so -1 flips every bit of the offset
    // basis and not just the lower 32.
    u64 km = ((u64)(i64)-1 ^ 0xCBF29CE484222325ull) + 3;
    EXPECT_EQ(vk_spirv_cache_key("", -1, false), km);
}

TEST_F(VkShadersDisplay, VertexArithmeticIsDecoratedNoContractionOnce) {
    const char* vs =
        "#version 450\nlayout(location = 0) in vec4 p;\nlayout(location = 1) in vec4 q;\n"
        "void main() { gl_Position = p * q.x + q; }\n";
    std::vector<u32> w = compile(vs, VK_SHADER_VERTEX);
    ASSERT_FALSE(w.empty());
    EXPECT_TRUE(spirv_val(w, "nocontract"));
    // Opcode 129 is OpFAdd, for the sum, and 142 is OpVectorTimesScalar, for p * q.x.
    std::vector<u32> adds = results_of(w, 129), scal = results_of(w, 142);
    ASSERT_FALSE(adds.empty());
    ASSERT_FALSE(scal.empty());
    for (u32 id : adds) EXPECT_EQ(no_contraction_count(w, id), 1);
    for (u32 id : scal) EXPECT_EQ(no_contraction_count(w, id), 1);
    // Already decorated: the rewrite changes nothing.
    u32 n = 0;
    u32* again = vk_no_contraction(w.data(), (u32)w.size(), &n);
    // The same pointer coming back means nothing was rewritten, so a caller must compare the two
    // before freeing both.
    EXPECT_EQ(again, w.data());
    EXPECT_EQ(n, w.size());
    // No float arithmetic: unchanged.
    std::vector<u32> plain = compile("#version 450\nlayout(location = 0) in vec4 p;\n"
                                     "void main() { gl_Position = p; }\n", VK_SHADER_VERTEX);
    ASSERT_FALSE(plain.empty());
    u32 n2 = 0;
    EXPECT_EQ(vk_no_contraction(plain.data(), (u32)plain.size(), &n2), plain.data());
    // Fragment shaders are not rewritten.
    std::vector<u32> fsw = compile("#version 450\nlayout(location = 0) in vec4 p;\n"
                                   "layout(location = 0) out vec4 o;\nvoid main() { o = p + p; }\n",
                                   VK_SHADER_FRAGMENT);
    // Holds the same kind of addition as above, so the stage alone makes the difference.
    for (u32 id : results_of(fsw, 129)) EXPECT_EQ(no_contraction_count(fsw, id), 0);
}

TEST_F(VkShadersDisplay, CompileErrorsReturnNullAndSetLayoutsTakeAtMost96) {
    // Starts at a value other than zero to show that a failed compile resets it.
    u32 n = 7;
    EXPECT_EQ(vk_glsl_to_spirv("#version 450\nvoid main() { nope(); }\n", VK_SHADER_FRAGMENT, "bad", &n), nullptr);
    EXPECT_EQ(n, 0u);
    ui_window_init();
    EXPECT_EQ(vk_compile_glsl("#version 450\nvoid main() { nope(); }\n", VK_SHADER_FRAGMENT, "bad"),
              VK_NULL_HANDLE);
    std::vector<ReflectedBinding> b;
    // One hundred storage buffers in set 0, four more than a layout takes, and then a single
    // uniform buffer in set 1. Each call below has to pick out its own set from the mixed list.
    for (u32 i = 0; i < 100; i++) b.push_back({0, i, 7});
    b.push_back({1, 0, 6});
    VkDescriptorSetLayout l = vk_set_layout(b.data(), (u32)b.size(), 0, VK_SHADER_STAGE_COMPUTE_BIT);
    EXPECT_NE(l, VK_NULL_HANDLE);
    VkDescriptorSetLayout l1 = vk_set_layout(b.data(), (u32)b.size(), 1, VK_SHADER_STAGE_FRAGMENT_BIT);
    EXPECT_NE(l1, VK_NULL_HANDLE);
    vkDestroyDescriptorSetLayout(g_vk.dev, l, nullptr);
    vkDestroyDescriptorSetLayout(g_vk.dev, l1, nullptr);
    // A layout the validation layer objects to could still return a handle, so the error count is
    // checked as well.
    EXPECT_EQ(vk_validation_errors(), 0u);
}
