// The first-start window: when the game files are in place but their game library is not, the
// library is built before the first boot, with a small progress window of its own.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gamebuild/gamebuild.h"
#include "boot/boot_loop.h"
#include "plat/log.h"
#include "plat/plat.h"

#ifdef ZV_HAVE_SDL3
#include <SDL3/SDL.h>
#endif

namespace {

#ifdef ZV_HAVE_SDL3
SDL_Window* g_first_start_win = nullptr;
SDL_Renderer* g_first_start_ren = nullptr;
#endif
// Set by the event loop in first_start_draw and not cleared again; first_start_build reads it
// after the build to tell a closed window from a failed build.
bool g_first_start_quit = false;

// The build's progress reports are also what keeps the window alive: events are polled only inside
// first_start_draw, so a close request is noticed at the next report and not before.
void first_start_progress(double fraction, const char* text) { first_start_draw(fraction, text); }

}  // namespace

bool first_start_cancelled() { return g_first_start_quit; }

bool first_start_draw(double fraction, const char* text) {
#ifdef ZV_HAVE_SDL3
    SDL_Event e;
    while (SDL_PollEvent(&e))
        if (e.type == SDL_EVENT_QUIT || e.type == SDL_EVENT_WINDOW_CLOSE_REQUESTED) g_first_start_quit = true;
    // Events are polled before this test, so closing the window still counts when it exists but
    // its renderer couldn't be created.
    if (!g_first_start_ren) return false;
    int w = 0, h = 0;
    SDL_GetRenderOutputSize(g_first_start_ren, &w, &h);
    SDL_SetRenderDrawColor(g_first_start_ren, 24, 28, 38, 255);
    SDL_RenderClear(g_first_start_ren);
    // SDL's debug font is 8 pixels wide; drawn at scale 2, so x is in half pixels.
    auto centred = [&](const char* s, float y) {
        // For the 25-character title in a 760-pixel window: 380 - 25 * 16 / 2 = 180 pixels, halved
        // to x = 90, which scale 2 draws at pixel 180 again.
        float x = ((float)w * 0.5f - (float)strlen(s) * 16.0f * 0.5f) * 0.5f;
        SDL_RenderDebugText(g_first_start_ren, x, y, s);
    };
    SDL_SetRenderScale(g_first_start_ren, 2.0f, 2.0f);
    SDL_SetRenderDrawColor(g_first_start_ren, 255, 214, 90, 255);
    centred("ZORV Vuvavu - first start", 20.0f);
    SDL_SetRenderDrawColor(g_first_start_ren, 230, 230, 230, 255);
    centred("Building the game code from your game files.", 45.0f);
    centred("This happens once and can take 30 to 60 minutes.", 57.5f);
    // The bar and the status line are placed in whole pixels, so the scale must be back at 1
    // before they are drawn.
    SDL_SetRenderScale(g_first_start_ren, 1.0f, 1.0f);
    // Keeps the bar inside its track: at a width of 760 the track is 680 pixels, so 0.5 fills 340
    // and anything above 1 still fills 680.
    double f = fraction < 0 ? 0 : fraction > 1 ? 1 : fraction;
    SDL_FRect bar{40.0f, (float)h - 110.0f, (float)w - 80.0f, 28.0f};
    SDL_SetRenderDrawColor(g_first_start_ren, 60, 66, 82, 255);
    SDL_RenderFillRect(g_first_start_ren, &bar);
    bar.w = (float)((w - 80) * f);
    SDL_SetRenderDrawColor(g_first_start_ren, 90, 190, 90, 255);
    SDL_RenderFillRect(g_first_start_ren, &bar);
    char line[300];
    snprintf(line, sizeof line, "%s %d%%", text ? text : "", (int)(fraction * 100));
    SDL_SetRenderDrawColor(g_first_start_ren, 200, 200, 200, 255);
    SDL_RenderDebugText(g_first_start_ren, 40.0f, (float)h - 60.0f, line);
    SDL_RenderPresent(g_first_start_ren);
    return true;
#else
    (void)fraction;
    (void)text;
    return false;
#endif
}

// Returns after a successful build, or without building when there is no video; a closed window
// ends the process with code 0 and a failed build with code 1.
void first_start_build(const char* game_dir) {
#ifdef ZV_HAVE_SDL3
    if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) return;
    g_first_start_win = SDL_CreateWindow("ZORV Vuvavu", 760, 300, 0);
    // The build goes on without a window or renderer; first_start_draw then just returns false.
    if (g_first_start_win) {
        g_first_start_ren = SDL_CreateRenderer(g_first_start_win, nullptr);
        if (g_first_start_ren) SDL_SetRenderVSync(g_first_start_ren, 1);
    }
#else
    return;
#endif
    first_start_draw(0.0, "Starting...");
    rt_log("[main] first start: building the game code from %s\n", game_dir);
    GamebuildJob job{};
    job.progress = first_start_progress;
    job.jobs = (i32)plat_cpu_count();
    job.cancelled = first_start_cancelled;
    char err[512] = "";
    int ok = gamebuild_run(game_dir, &job, err, sizeof err);
#ifdef ZV_HAVE_SDL3
    if (g_first_start_ren) SDL_DestroyRenderer(g_first_start_ren);
    if (g_first_start_win) SDL_DestroyWindow(g_first_start_win);
    // Cleared so that a later first_start_draw returns early instead of using a destroyed
    // renderer.
    g_first_start_ren = nullptr;
    g_first_start_win = nullptr;
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
#endif
    // Tested before the build's result, so that closing the window is never reported as a failed
    // build.
    if (g_first_start_quit) {
        rt_log("[main] first start: closed while building (it resumes next time)\n");
        exit(0);
    }
    if (!ok) {
        rt_log("[main] first start: the game code couldn't be built: %s\n", err);
        char text[701];
        snprintf(text, sizeof text,
                 "The game code couldn't be built:\n%s\n\nDetails are in zorvrecomp.log next to the program.", err);
        if (plat_message_box(2, "ZORV Vuvavu", text, nullptr, 0, 0, 0) < 0) rt_log("%s\n", text);
        exit(1);
    }
}
