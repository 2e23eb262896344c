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

// The library id: the runtime tag, "-", and the first 8 bytes of the main module's build ID in
// upper-case hexadecimal. False when "exefs/main" is missing, short or not an NSO module.
bool gamebuild_full_id(const char* game_dir, char out[GAMEBUILD_ID_SIZE]);
// The runtime tag that keys the generation identity.
const char* gamebuild_runtime_tag();
// The identity of the compile setup handed to the build cache.
std::string gamebuild_key(const BuildTools& tools);
const char* gamebuild_compile_flags();

// Appends the compiler path, then "cc" when the compiler is Zig.
void compiler(ArgList* list, const BuildTools& tools);
ArgList generator_args(const BuildTools& tools, int module, const char* game_dir,
                       const char* build_dir);
ArgList compile_args(const BuildTools& tools, const char* id, const char* source,
                     const char* object_tmp);
ArgList link_args(const BuildTools& tools, const char* library_tmp, const char* rsp);
