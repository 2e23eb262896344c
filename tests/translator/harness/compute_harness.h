// Runs a GLSL compute shader of the translator's binding scheme on a Vulkan 1.3 CPU device
// (lavapipe) and reads one of its buffers back, so translator tests can check what translated
// programs compute, not only the text they print.
//
// The harness compiles the text with libshaderc, reads the descriptor bindings, push constants
// and buffer sizes the compiled module declares, creates one host-visible buffer per binding,
// fills the ones the job gives contents for, dispatches and returns the words of the buffer the
// job reads back. It owns its instance and device (created at first use, kept for the process);
// the Khronos validation layer is on when installed and any error it reports fails the run.
// Runs of one process are serialised; separate test processes may run at the same time.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "plat/types.h"

namespace xh {

// Stage set of compute shaders, and where the binding scheme puts guest memory in it.
constexpr u32 STAGE_SET = 0;
constexpr u32 GMEM_BINDING = 17;

struct BufferInit {
    u32 set = STAGE_SET;
    u32 binding = 0;
    std::vector<u32> words;  // initial contents; the rest of the buffer is zero
    u32 size_bytes = 0;      // at least this size (0: the declared size, or the contents)
};

// A sampled image bound as a combined image sampler (texture slot n of the binding scheme sits
// at stage-set binding 32 + n). Texels are RGBA32F (four floats each) or, for a depth image,
// D32 (one float each), listed level by level, then layer by layer (a cube is six layers in the
// order +X, -X, +Y, -Y, +Z, -Z), then row by row. Sampling is nearest, clamped to the edge,
// with nearest mip selection; a depth image compares with "reference <= texel".
struct TextureInit {
    enum Kind { K1D, K2D, K3D, KCube, K2DArray, KCubeArray, K1DArray };
    u32 set = STAGE_SET;
    u32 binding = 32;
    Kind kind = K2D;
    u32 width = 1, height = 1, depth = 1;  // depth: 3D depth, or array layers (cubes: 6 per cube)
    u32 levels = 1;
    bool shadow = false;
    std::vector<float> texels;
};

struct ComputeJob {
    std::string glsl;
    // Constant buffer b (uniform block at stage-set binding b) -> its words.
    std::map<u32, std::vector<u32>> cbufs;
    // The guest-memory window (storage buffer at binding 17): its size and initial words.
    u32 gmem_bytes = 0;
    std::vector<u32> gmem_init;
    // Any other binding (render scale, fast-storage map, ...).
    std::vector<BufferInit> buffers;
    // Sampled images.
    std::vector<TextureInit> textures;
    // Push-constant bytes from offset 0 of the declared range (promoted words at their offsets).
    std::vector<u32> push_words;
    // Workgroup size (specialisation constants 0, 1, 2) and group counts.
    u32 local_size[3] = {1, 1, 1};
    u32 groups[3] = {1, 1, 1};
    // The buffer returned.
    u32 read_set = STAGE_SET;
    u32 read_binding = GMEM_BINDING;
    // Size of a storage buffer whose last member is unsized and that the job says nothing about.
    u32 default_storage_bytes = 256;
};

struct ComputeResult {
    std::string error;       // empty on success
    std::vector<u32> words;  // the read-back buffer
    bool ok() const { return error.empty(); }
};

ComputeResult run_compute(const ComputeJob& job);

// The common shape: constant buffers, a guest-memory window that is read back, `invocations`
// threads in one workgroup along x.
ComputeResult run_compute(const std::string& glsl, const std::map<u32, std::vector<u32>>& cbufs,
                          u32 gmem_bytes, u32 invocations);

// Whether a Vulkan CPU device can be created here; the reason when not.
bool device_available(std::string* why = nullptr);

}  // namespace xh
