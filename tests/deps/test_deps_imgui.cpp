// Dear ImGui 1.92 as compiled by cmake/deps.cmake from the set-up's tree: a context builds its font
// atlas both ways a renderer may ask for it (the whole atlas up front, or 1.92's texture requests)
// and a frame turns widgets into draw data.
#include <imgui.h>
#include <gtest/gtest.h>

#include <string_view>

namespace {

// One context per case, destroyed even when an assertion returns early.
struct Context {
  ImGuiContext *ctx = ImGui::CreateContext();
  Context() {
    ImGuiIO &io = ImGui::GetIO();
    io.IniFilename = nullptr;  // no imgui.ini written into the test's folder
    io.LogFilename = nullptr;
    io.DisplaySize = ImVec2(640, 360);
    io.DeltaTime = 1.0f / 60;
  }
  ~Context() { ImGui::DestroyContext(ctx); }
};

// Widgets of a frame; returns the draw data after Render().
ImDrawData *frame() {
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(10, 10));
  ImGui::SetNextWindowSize(ImVec2(300, 200));
  ImGui::Begin("zorvrecomp");
  ImGui::Text("frame %d", 60);
  static float v = 0.5f;
  ImGui::SliderFloat("volume", &v, 0, 1);
  ImGui::Button("OK");
  ImGui::End();
  ImGui::Render();
  return ImGui::GetDrawData();
}

}  // namespace

TEST(DepsImgui, VersionIsTheOneThePatchesTarget) {
  EXPECT_TRUE(std::string_view(ImGui::GetVersion()).starts_with("1.92"));
  EXPECT_TRUE(IMGUI_CHECKVERSION());
}

TEST(DepsImgui, WholeAtlasUpFrontThenAFrame) {
  Context c;
  ImGuiIO &io = ImGui::GetIO();
  ASSERT_NE(io.Fonts->AddFontDefault(), nullptr);
  unsigned char *px = nullptr;
  int w = 0, h = 0, bpp = 0;
  io.Fonts->GetTexDataAsRGBA32(&px, &w, &h, &bpp);
  ASSERT_NE(px, nullptr);
  ASSERT_GT(w, 0);
  ASSERT_GT(h, 0);
  EXPECT_EQ(bpp, 4);
  // Glyphs were rasterised: some texels are opaque, some transparent.
  int opaque = 0, clear = 0;
  for (int i = 0; i < w * h; i++) {
    if (px[i * 4 + 3] == 255) opaque++;
    else if (px[i * 4 + 3] == 0) clear++;
  }
  EXPECT_GT(opaque, 100);
  EXPECT_GT(clear, 100);

  ImGui::NewFrame();  // text is measured with the frame's font
  const ImVec2 size = ImGui::CalcTextSize("zorvrecomp");
  ImGui::EndFrame();
  EXPECT_GT(size.x, 30.0f);
  EXPECT_GT(size.y, 5.0f);

  ImDrawData *dd = frame();
  ASSERT_NE(dd, nullptr);
  EXPECT_TRUE(dd->Valid);
  EXPECT_GE(dd->CmdListsCount, 1);
  EXPECT_GT(dd->TotalVtxCount, 100);
  EXPECT_GT(dd->TotalIdxCount, dd->TotalVtxCount);  // quads: 6 indices per 4 vertices
}

TEST(DepsImgui, TextureRequestsOfARendererThatHasTextures) {
  Context c;
  ImGuiIO &io = ImGui::GetIO();
  io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
  ASSERT_NE(io.Fonts->AddFontDefault(), nullptr);

  ImDrawData *dd = frame();
  ASSERT_NE(dd, nullptr);
  ASSERT_NE(dd->Textures, nullptr);
  // The atlas asks the renderer to create its texture, with its pixels ready.
  ImTextureData *atlas = nullptr;
  for (ImTextureData *t : *dd->Textures)
    if (t->Status == ImTextureStatus_WantCreate) atlas = t;
  ASSERT_NE(atlas, nullptr);
  EXPECT_GT(atlas->Width, 0);
  EXPECT_GT(atlas->Height, 0);
  ASSERT_NE(atlas->GetPixels(), nullptr);
  EXPECT_GT(dd->TotalVtxCount, 100);

  // The renderer answers; the next frame no longer asks for the texture to be created.
  atlas->SetTexID(ImTextureID(1));
  atlas->SetStatus(ImTextureStatus_OK);
  dd = frame();
  for (ImTextureData *t : *dd->Textures) {
    if (t == atlas) {
      EXPECT_NE(t->Status, ImTextureStatus_WantCreate);
    }
  }
}
