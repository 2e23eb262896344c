// Start-up and the boot loop.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/pace.h"
#include "gamebuild/build_tools.h"
#include "gamebuild/game_version.h"
#include "media/input.h"
#include "menu/menu.h"
#include "boot/boot.h"
#include "boot/boot_loop.h"
#include "core/data_root.h"
#include "core/fatal.h"
#include "guest/fs/fs_service.h"
#include "guest/guest.h"
#include "guest/hle/hle.h"
#include "guest/kernel/kernel.h"
#include "guest/code/loader.h"
#include "plat/log.h"
#include "gpu/present/present.h"
#include "plat/plat.h"
#include "core/settings.h"

#ifdef ZV_HAVE_SDL3
#include <SDL3/SDL.h>
#endif

#define LOG_AREA "[main] "

namespace {

using ull = unsigned long long;

constexpr int MSG_ERROR = 2;

// The format must take exactly one string, so a fixed text is passed as the argument of "%s".
// Callers rely on this not returning: run_initialisers uses its module pointer right after the
// check.
[[noreturn]] void boot_fatal(const char* fmt, const char* arg) {
    rt_fatal_msg(fmt, arg);
    rt_fatal_trace();
}

void info_line() {
    if (getenv("YQSVUZURA_INFO_LOGGED")) return;
    // The mark lives in the environment, which processes started from this one inherit, so they
    // don't log the line a second time.
    setenv("YQSVUZURA_INFO_LOGGED", "1", 1);
    SystemInfo si{};
    plat_system_info(&si);
    char line[600];
    boot_info_line(line, sizeof line, si);
    rt_log("%s", line);
}

// A message box, or its text on standard error where no box may be shown (no display, or an
// automated run), so nothing ever waits for a click that cannot come.
void message(int kind, const char* text) {
    if (plat_message_box(kind, "ZORV Vuvavu", text, nullptr, 0, 0, 0) < 0) rt_log("%s\n", text);
}

const LoaderModule* module_named(const char* name) {
    for (int i = 0; i < g_nmodules; i++)
        if (g_modules[i].name && strcmp(g_modules[i].name, name) == 0) return &g_modules[i];
    return nullptr;
}

// Runs a module's start-up code in the guest. A missing module is fatal, and DT_INIT takes
// precedence: the init_array is walked only when the module has none.
void run_initialisers(GuestCpu* cpu, const char* name) {
    const LoaderModule* m = module_named(name);
    if (!m) boot_fatal("module %s isn't loaded\n", name);
    // The size is in bytes and each entry is an 8-byte address, so 0x40 bytes make 8 entries.
    u64 count = m->init_array_size / 8;
    rt_log("init %s (DT_INIT %llx, %llu init_array entries)\n", name, (ull)m->init, (ull)count);
    if (m->init) {
        guest_call(cpu, m->init);
        return;
    }
    for (u64 i = 0; i < count; i++) {
        // The array's guest address is read directly as a host pointer, so the module must already
        // be mapped at that address. Zero entries are skipped.
        u64 fn = reinterpret_cast<const u64*>(m->init_array)[i];
        if (fn) guest_call(cpu, fn);
    }
}

// Longer paths would be cut, and a cut path names other files than the user gave.
void game_path(char* out, size_t size, const char* fmt, const char* dir) {
    // snprintf returns the length it needed without the terminator, so a result equal to the size
    // is already cut: 1024 bytes hold at most 1023 characters.
    int n = snprintf(out, size, fmt, dir);
    if (n < 0 || (size_t)n >= size) boot_fatal("the game folder's path is too long: %s\n", dir);
}

// A folder without the game's main program is the user's mistake, not a crash: it gets a plain
// message naming what was looked for and what a game folder holds, and exit code 1 without a crash
// report.
void require_game_files(const char* root) {
    // A relative folder is looked for in the data folder, the working directory by now.
    std::string folder = root;
    char cwd[1024];
    // With the working directory "/data", the root "game" becomes "/data/game", so the message
    // names a full path. If getcwd fails, the relative path is kept and still works for the check.
    if (root[0] != '/' && getcwd(cwd, sizeof cwd)) folder = std::string(cwd) + "/" + root;
    char main_path[1024];
    game_path(main_path, sizeof main_path, "%s/exefs/main", folder.c_str());
    struct stat st;
    if (stat(main_path, &st) == 0 && S_ISREG(st.st_mode)) return;
    char text[2600];
    snprintf(text, sizeof text,
             "No game in %s: %s was not found.\n"
             "A game folder holds the game's \"exefs\" folder (its programs: \"main\", \"sdk\", \"main.npdm\" ...) "
             "and its \"romfs\" folder (its data). Name such a folder when starting ZORV Vuvavu.",
             folder.c_str(), main_path);
    rt_log(LOG_AREA "%s\n", text);
    plat_message_box(MSG_ERROR, "ZORV Vuvavu", text, nullptr, 0, 0, 0);
    exit(1);
}

}  // namespace

// The three rtld functions are registered by boot_main, which hands their addresses to the guest's
// entry point as callbacks. The order here matters to the guest: "sdk" is initialised before
// "subsdk0".
int rtld_init_sdk(GuestCpu* cpu) {
    run_initialisers(cpu, "sdk");
    run_initialisers(cpu, "subsdk0");
    return 0;
}

int rtld_init_main(GuestCpu* cpu) {
    run_initialisers(cpu, "main");
    return 0;
}

int rtld_fini(GuestCpu* cpu) {
    (void)cpu;
    rt_log("nnMain returned\n");
    return 0;
}

// Empties the event queue and drops everything but a quit request. That request ends the process
// from here, without passing through boot_teardown, so the recorder and the back end are shut down
// first.
void reboot_idle() {
#ifdef ZV_HAVE_SDL3
    if (!SDL_WasInit(SDL_INIT_VIDEO)) return;
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        if (e.type != SDL_EVENT_QUIT) continue;
        rt_log("window closed\n");
        recorder_stop();
        backend_quit();
        exit(0);
    }
#endif
}

// Returns only for the iOS export and for the "put your files here" message. The boot loop has no
// break, so from there on the program ends through an exit in the loop or in something it calls.
int boot_main(int argc, char** argv) {
    // Looked for ahead of the real argument parsing because plat_cli_begin has to come before
    // plat_init.
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--build-ios") == 0) {
            plat_cli_begin();
            break;
        }
    plat_init();
    fs_set_commit_note(pace_hitch);
    input_set_frame_counter(renderer_present_count);
    menu_install();
    info_line();
    boot_log_restart();
    setvbuf(stderr, nullptr, _IONBF, 0);

    // Parsed before the working directory becomes the data folder, so relative paths on the
    // command line are resolved from where the user started the program.
    BootArgs args = boot_parse_args(argc, argv);
    rt_paths_init();
    if (args.export_ios) return iosexport_run_cli(args.kit.c_str(), args.root.c_str()) ? 0 : 1;

    std::string root = args.root;
    // Applies only while the root is still the default: an existing path from the command line was
    // made absolute and can't equal "extracted". It lets the program start from inside a game
    // folder.
    if (root == "extracted" && access("extracted/exefs/main", F_OK) != 0 && access("exefs/main", F_OK) == 0)
        root.assign(1, '.');  // (not = ".": g++ 12 warns falsely about that assignment)
    const GameVersion* version = game_version_of(root.c_str());
    bool force = getenv("YQVUZURA_FORCE_LAUNCHER") != nullptr;
    if (!version && !args.play && !force && gamebuild_available()) {
        message(0, "Put your own Zorvadia HD game files next to zorvrecomp:\n"
                   "the exefs and romfs folders. Then start ZORV Vuvavu again.");
        return 0;
    }
    // Comes before the loop because gamelib_load needs the library. A failed or cancelled build
    // doesn't return here.
    if (version && !gamelib_present(root.c_str()) && gamebuild_available()) first_start_build(root.c_str());
    StartScreen screen = boot_start_screen(args.play, version ? version->key : nullptr, force);
    bool show = screen.show;

    for (;;) {
        // Inside the loop, so it also covers a return to the start screen after a game. On the
        // first pass it takes a forced launcher without "--play", since the no-launcher setting
        // otherwise turns play on.
        if (args.no_launcher && show) {
            fputs(LOG_AREA "YQVUZURA_NO_LAUNCHER is set: not showing the start screen - exiting\n", stderr);
            exit(3);
        }
        if (show) launcher_run(root.c_str());
        require_game_files(root.c_str());
        if (!g_guest_reserved) {
            rt_fatal_msg("guest address range %llx-%llx is not free: this device lays its address space out "
                         "differently (the [vm] lines above)\n",
                         (ull)KERNEL_GUEST_LO, (ull)KERNEL_GUEST_HI);
            rt_fatal_trace();
        }
        char exefs[1024], romfs[1024], npdm[1024];
        game_path(exefs, sizeof exefs, "%s/exefs", root.c_str());
        game_path(romfs, sizeof romfs, "%s/romfs", root.c_str());
        game_path(npdm, sizeof npdm, "%s/main.npdm", exefs);
        // Set once and kept for later boots; copied because the buffer ends with this pass of the
        // loop.
        if (!g_romfs_dir) g_romfs_dir = strdup(romfs);

        char err[512] = "";
        // The library is tried only once the version was selected, so the error text belongs to
        // the step that failed.
        if (!game_version_select(root.c_str(), err, sizeof err) || !gamelib_load(root.c_str(), err, sizeof err))
            boot_fatal("%s\n", err);
        loader_load(exefs);
        // Games look up some SDK functions through this pointer; the runtime loader it expects
        // would have set it, so it gets a harmless empty record.
        if (u64 p = loader_find_symbol("_ZN2nn2ro6detail36g_pLookupGlobalManualFunctionPointerE"))
            if (*reinterpret_cast<u64*>(p) == 0) *reinterpret_cast<u64*>(p) = hle_alloc(8);
        settings_load();
        kernel_init();
        dispatch_init();

        // An unreadable file gives the defaults, and the system resource size is then left as it
        // was.
        NpdmInfo np = npdm_read(npdm);
        if (np.has_resource) g_system_resource_size = np.resource;
        rt_log("main thread: prio %d, stack 0x%x\n", np.priority, np.stack);
        // The mangled name takes two unsigned longs and three function pointers, matching the last
        // five arguments of kernel_run_main below: thread handle, 0 and the three callbacks.
        u64 entry = loader_find_symbol("_ZN2nn4init5StartEmmPFvvES2_S2_");
        if (!entry) boot_fatal("%s", "nn::init::Start not found\n");
        u64 init_sdk = hle_register("<rtld_init_sdk>", rtld_init_sdk);
        u64 init_main = hle_register("<rtld_init_main>", rtld_init_main);
        u64 fini = hle_register("<rtld_fini>", rtld_fini);
        KernelThread* t = kernel_create_main_thread(entry, np.stack, np.priority);
        kernel_run_main(t, t->handle, 0, init_sdk, init_main, fini);

        int code = boot_teardown(ui_run());
        // Only code 2 brings up the start screen, and only where it is allowed: for the "zorv"
        // version without a forced launcher it isn't, so another pass boots straight into the
        // game.
        show = code == 2 && screen.allowed;
    }
}
