// SDL 3.2 as built by scripts/deps/build-sources.sh: the program loads that library, it carries the
// back ends the program relies on, and its dummy video and audio drivers and virtual gamepads work
// without a display (as the automated runs use them).
#include <SDL3/SDL.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

std::set<std::string> names(int count, const char *(*get)(int)) {
  std::set<std::string> out;
  for (int i = 0; i < count; i++) out.insert(get(i));
  return out;
}

std::string real(const char *path) {
  char buf[PATH_MAX];
  return realpath(path, buf) ? buf : path;
}

// Each case runs in its own process (CTest runs them one by one); SDL is shut down either way.
struct SdlSession {
  bool ok;
  explicit SdlSession(SDL_InitFlags flags) {
    SDL_SetHintWithPriority(SDL_HINT_VIDEO_DRIVER, "dummy", SDL_HINT_OVERRIDE);
    SDL_SetHintWithPriority(SDL_HINT_AUDIO_DRIVER, "dummy", SDL_HINT_OVERRIDE);
    ok = SDL_Init(flags);
  }
  ~SdlSession() { SDL_Quit(); }
};

}  // namespace

TEST(DepsSdl3, LoadsTheBuiltLibraryWithItsBackEnds) {
  const int v = SDL_GetVersion();
  EXPECT_EQ(v, SDL_VERSION) << "headers and loaded library differ";
  EXPECT_EQ(SDL_VERSIONNUM_MAJOR(v), 3);
  EXPECT_EQ(SDL_VERSIONNUM_MINOR(v), 2);

  // The library bound at run time is the one in the set-up's prefix, found through the RPATH.
  void *sym = dlsym(RTLD_DEFAULT, "SDL_GetVersion");
  ASSERT_NE(sym, nullptr);
  Dl_info info{};
  ASSERT_NE(dladdr(sym, &info), 0);
  const std::string lib = real(info.dli_fname), dir = real(ZV_SDL3_LIBDIR) + "/";
  EXPECT_EQ(lib.compare(0, dir.size(), dir), 0) << lib << " is not under " << dir;

  const auto video = names(SDL_GetNumVideoDrivers(), SDL_GetVideoDriver);
  for (const char *want : {"x11", "wayland", "dummy", "offscreen"})
    EXPECT_TRUE(video.count(want)) << "video driver " << want << " missing";
  const auto audio = names(SDL_GetNumAudioDrivers(), SDL_GetAudioDriver);
  for (const char *want : {"pipewire", "pulseaudio", "alsa", "dummy", "disk"})
    EXPECT_TRUE(audio.count(want)) << "audio driver " << want << " missing";
}

TEST(DepsSdl3, DummyVideoAndAudioWork) {
  SdlSession sdl(SDL_INIT_VIDEO | SDL_INIT_AUDIO);
  ASSERT_TRUE(sdl.ok) << SDL_GetError();
  EXPECT_STREQ(SDL_GetCurrentVideoDriver(), "dummy");
  EXPECT_STREQ(SDL_GetCurrentAudioDriver(), "dummy");

  SDL_Window *w = SDL_CreateWindow("zorvrecomp deps", 320, 240, SDL_WINDOW_RESIZABLE);
  ASSERT_NE(w, nullptr) << SDL_GetError();
  int pw = 0, ph = 0;
  EXPECT_TRUE(SDL_GetWindowSizeInPixels(w, &pw, &ph));
  EXPECT_EQ(pw, 320);
  EXPECT_EQ(ph, 240);
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
  }
  SDL_DestroyWindow(w);

  // A playback stream on the default device; the converter changes format and rate on the way.
  const SDL_AudioSpec format{SDL_AUDIO_S16, 2, 44100};
  SDL_AudioStream *s =
      SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &format, nullptr, nullptr);
  ASSERT_NE(s, nullptr) << SDL_GetError();
  std::vector<Sint16> tone(2 * 4410);
  for (size_t i = 0; i < tone.size(); i++) tone[i] = Sint16((i / 2) % 100 < 50 ? 8000 : -8000);
  EXPECT_TRUE(SDL_PutAudioStreamData(s, tone.data(), int(tone.size() * sizeof(Sint16))));
  EXPECT_TRUE(SDL_ResumeAudioStreamDevice(s));
  EXPECT_TRUE(SDL_FlushAudioStream(s));
  SDL_DestroyAudioStream(s);
}

TEST(DepsSdl3, VirtualGamepadReportsItsButtonsAndAxes) {
  SdlSession sdl(SDL_INIT_GAMEPAD);
  ASSERT_TRUE(sdl.ok) << SDL_GetError();
  SDL_VirtualJoystickDesc desc;
  SDL_INIT_INTERFACE(&desc);
  desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
  desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
  desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
  desc.name = "zorvrecomp test pad";
  const SDL_JoystickID id = SDL_AttachVirtualJoystick(&desc);
  ASSERT_NE(id, 0u) << SDL_GetError();
  EXPECT_TRUE(SDL_IsGamepad(id));
  SDL_Gamepad *pad = SDL_OpenGamepad(id);
  ASSERT_NE(pad, nullptr) << SDL_GetError();
  SDL_Joystick *joy = SDL_GetGamepadJoystick(pad);
  EXPECT_TRUE(SDL_SetJoystickVirtualButton(joy, SDL_GAMEPAD_BUTTON_SOUTH, true));
  EXPECT_TRUE(SDL_SetJoystickVirtualAxis(joy, SDL_GAMEPAD_AXIS_LEFTX, -12345));
  SDL_UpdateGamepads();
  EXPECT_TRUE(SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_SOUTH));
  EXPECT_FALSE(SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_EAST));
  EXPECT_EQ(SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_LEFTX), -12345);
  EXPECT_STREQ(SDL_GetGamepadName(pad), "zorvrecomp test pad");
  SDL_CloseGamepad(pad);
  EXPECT_TRUE(SDL_DetachVirtualJoystick(id));
}
