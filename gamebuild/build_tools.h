// The outside programs of the game-code build: where they are found, the argument list of every
// child process, and the two identity texts the build hands on (the library id compiled into the
// game library and published as its ".id", and the build key that guards the build cache).
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "plat/types.h"

constexpr size_t TOOL_PATH_SIZE = 1100;

struct BuildTools {
    char generator[TOOL_PATH_SIZE];         // the generator program, or the checkout's interpreter
    char generator_script[TOOL_PATH_SIZE];  // the generator script in a source checkout, else ""
    char compiler[TOOL_PATH_SIZE];
    bool compiler_is_zig;                   // the program's own Zig resource, never YQVUZURA_CC
    char header_dir[TOOL_PATH_SIZE];        // holds "cpu.h" and the other game-library headers
    char entry_source[TOOL_PATH_SIZE];      // "gamelib_entry.c"
    char hle_symbols[TOOL_PATH_SIZE];       // "hle_symbols.txt"
    char missing[TOOL_PATH_SIZE];           // what find_tools did not find, "" when all were found
    // The iOS target's tools, filled by ios_tools_prepare from the kit.
    bool ios;
    bool linker_is_lld;                     // takes "-flavor" "darwin"
    char kit_header_dir[TOOL_PATH_SIZE];    // the kit's "include/any-darwin-any"
    char ios_linker[TOOL_PATH_SIZE];
    char ios_stub[TOOL_PATH_SIZE];          // the system stub library "libSystem.B.tbd"
};

// The game-library headers the compiler needs, all in the header folder beside "cpu.h".
constexpr const char* k_gamelib_headers[] = {"cpu.h", "gamelib.h", "simd.h", "simd_fp.h"};

enum GamebuildTarget { GAMEBUILD_HOST = 0, GAMEBUILD_IOS = 1 };

// The generator runs once per module, in this order.
struct GenModuleSpec {
    const char* name;
    const char* load_address;
    bool hle;  // takes "--hle" and the HLE symbol list
};
constexpr int GEN_MODULE_COUNT = 3;
extern const GenModuleSpec k_gen_modules[GEN_MODULE_COUNT];

constexpr const char* k_host_library = "zorvgame.so";
constexpr const char* k_ios_library = "yqsgame-ios.dylib";
// The kit's linker for this machine, and the folder of the kit it is unpacked from.
constexpr const char* k_ios_kit_linker = "lld/x86_64-linux/bin/lld";
constexpr const char* k_ios_kit_linker_dir = "lld/x86_64-linux";
constexpr size_t GAMEBUILD_ID_SIZE = 96;

// Looks for every tool and resource before a build starts; on failure tools->missing names each
// one that is absent.
bool find_tools(BuildTools* tools);
bool gamebuild_available();

// An argument list that owns its texts; argv() is the null-terminated array for plat_spawn.
class ArgList {
public:
    void add(const std::string& text) { words_.push_back(text); }
    // Appends the blank-separated words of text.
    void add_split(const char* text);
    const std::vector<std::string>& words() const { return words_; }
    std::vector<const char*> argv() const;

private:
    std::vector<std::string> words_;
};

// The library id: the target's runtime tag, "-", and the first 8 bytes of the main module's build
// ID in upper-case hexadecimal. False when "exefs/main" is missing, short or not an NSO module.
bool gamebuild_full_id(const char* game_dir, char out[GAMEBUILD_ID_SIZE], bool ios = false);
// The target's runtime tag, which also keys the generation identity.
const char* gamebuild_runtime_tag(bool ios = false);
const char* gamebuild_library_name(const BuildTools& tools);
// The identity of the compile setup handed to the build cache.
std::string gamebuild_key(const BuildTools& tools);
const char* gamebuild_compile_flags();

// Appends the compiler path, then "cc" when the compiler is Zig, then the iOS target's words.
void compiler(ArgList* list, const BuildTools& tools);
ArgList generator_args(const BuildTools& tools, int module, const char* game_dir,
                       const char* build_dir);
ArgList compile_args(const BuildTools& tools, const char* id, const char* source,
                     const char* object_tmp);
ArgList link_args(const BuildTools& tools, const char* library_tmp, const char* rsp);

// ---- iOS target ----------------------------------------------------------------------------------

struct ZipReader;
using ToolsProgress = void (*)(double fraction, const char* text);

// Fills the iOS fields of tools from the kit: unpacks its linker, headers and stub library once per
// kit digest into the data folder's "cache/ios-kit". False with the user's message.
bool ios_tools_prepare(BuildTools* tools, ZipReader* kit, ToolsProgress progress, char* msg,
                       size_t size);
ArgList ios_link_args(const BuildTools& tools, const char* library_tmp, const char* rsp);

// Whether a kit whose SHA-256 is digest may be used, given the digest recorded for this release
// ("" in a development build, where any kit goes and is logged as unverified).
enum IosKitTrust { IOS_KIT_VERIFIED, IOS_KIT_UNVERIFIED, IOS_KIT_OTHER };
IosKitTrust ios_kit_trust(const char* digest, const char* recorded);
