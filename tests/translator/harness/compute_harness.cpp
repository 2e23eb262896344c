// Vulkan compute harness for translator tests; see compute_harness.h.
#include "tests/translator/harness/compute_harness.h"

#include <shaderc/shaderc.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <unordered_map>

namespace xh {

namespace {

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// ---------------------------------------------------------------------------------------------
// What a compiled module declares: descriptor bindings with their kind and size, and the
// push-constant range. Read straight from the SPIR-V so the layout matches the module exactly.

struct Binding {
    u32 set = 0, binding = 0;
    VkDescriptorType type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    u32 size = 0;  // declared bytes; the unsized tail of a storage buffer counts 0
    bool unsized = false;
};

struct Reflection {
    std::vector<Binding> bindings;
    u32 push_size = 0;
    std::string error;
};

Reflection reflect(const std::vector<u32>& spv) {
    Reflection r;
    enum : u32 {
        OpTypeBool = 20, OpTypeInt = 21, OpTypeFloat = 22, OpTypeVector = 23, OpTypeMatrix = 24,
        OpTypeImage = 25, OpTypeSampler = 26, OpTypeSampledImage = 27, OpTypeArray = 28,
        OpTypeRuntimeArray = 29, OpTypeStruct = 30, OpTypePointer = 32, OpConstant = 43,
        OpVariable = 59, OpDecorate = 71, OpMemberDecorate = 72,
    };
    enum : u32 { DecBlock = 2, DecBufferBlock = 3, DecArrayStride = 6, DecMatrixStride = 7, DecBinding = 33, DecSet = 34, DecOffset = 35 };
    enum : u32 { ScUniformConstant = 0, ScUniform = 2, ScPushConstant = 9, ScStorageBuffer = 12 };

    struct Type {
        u32 op = 0;
        std::vector<u32> ops;  // operands after the result id
    };
    std::unordered_map<u32, Type> types;
    std::unordered_map<u32, u32> constants;
    std::unordered_map<u32, u32> set_of, binding_of, stride_of;
    std::set<u32> block, buffer_block;
    std::map<std::pair<u32, u32>, u32> member_offset;
    struct Var { u32 id, ptr_type, sc; };
    std::vector<Var> vars;

    if (spv.size() < 5 || spv[0] != 0x07230203) { r.error = "not a SPIR-V module"; return r; }
    for (size_t i = 5; i < spv.size();) {
        const u32 op = spv[i] & 0xFFFF, n = spv[i] >> 16;
        if (n == 0 || i + n > spv.size()) { r.error = "malformed SPIR-V"; return r; }
        const u32* a = &spv[i + 1];
        const u32 argc = n - 1;
        switch (op) {
        case OpDecorate:
            if (argc >= 2) {
                if (a[1] == DecSet && argc >= 3) set_of[a[0]] = a[2];
                if (a[1] == DecBinding && argc >= 3) binding_of[a[0]] = a[2];
                if (a[1] == DecArrayStride && argc >= 3) stride_of[a[0]] = a[2];
                if (a[1] == DecBlock) block.insert(a[0]);
                if (a[1] == DecBufferBlock) buffer_block.insert(a[0]);
            }
            break;
        case OpMemberDecorate:
            if (argc >= 4 && a[2] == DecOffset) member_offset[{a[0], a[1]}] = a[3];
            break;
        case OpConstant:
            if (argc >= 3) constants[a[1]] = a[2];
            break;
        case OpVariable:
            if (argc >= 3) vars.push_back(Var{a[1], a[0], a[2]});
            break;
        case OpTypeBool: case OpTypeInt: case OpTypeFloat: case OpTypeVector: case OpTypeMatrix:
        case OpTypeImage: case OpTypeSampler: case OpTypeSampledImage: case OpTypeArray:
        case OpTypeRuntimeArray: case OpTypeStruct: case OpTypePointer:
            if (argc >= 1) types[a[0]] = Type{op, std::vector<u32>(a + 1, a + argc)};
            break;
        default:
            break;
        }
        i += n;
    }

    // Byte size of a type in its buffer layout; `unsized` is set by a runtime array.
    std::function<u32(u32, bool&, int)> size_of = [&](u32 id, bool& unsized, int depth) -> u32 {
        auto it = types.find(id);
        if (it == types.end() || depth > 32) return 0;
        const Type& t = it->second;
        switch (t.op) {
        case OpTypeBool: return 4;
        case OpTypeInt: case OpTypeFloat: return t.ops.empty() ? 4 : t.ops[0] / 8;
        case OpTypeVector: case OpTypeMatrix:
            return t.ops.size() >= 2 ? size_of(t.ops[0], unsized, depth + 1) * t.ops[1] : 0;
        case OpTypeArray: {
            if (t.ops.size() < 2) return 0;
            u32 len = constants.count(t.ops[1]) ? constants[t.ops[1]] : 0;
            u32 stride = stride_of.count(id) ? stride_of[id] : size_of(t.ops[0], unsized, depth + 1);
            return stride * len;
        }
        case OpTypeRuntimeArray: unsized = true; return 0;
        case OpTypeStruct: {
            u32 end = 0;
            for (u32 m = 0; m < t.ops.size(); ++m) {
                u32 off = member_offset.count({id, m}) ? member_offset[{id, m}] : 0;
                end = std::max(end, off + size_of(t.ops[m], unsized, depth + 1));
            }
            return end;
        }
        default: return 0;
        }
    };

    for (const Var& v : vars) {
        auto pt = types.find(v.ptr_type);
        if (pt == types.end() || pt->second.op != OpTypePointer || pt->second.ops.size() < 2) continue;
        u32 pointee = pt->second.ops[1];
        if (v.sc == ScPushConstant) {
            bool unsized = false;
            r.push_size = std::max(r.push_size, size_of(pointee, unsized, 0));
            continue;
        }
        if (v.sc != ScUniform && v.sc != ScStorageBuffer && v.sc != ScUniformConstant) continue;
        if (!binding_of.count(v.id)) continue;
        Binding b;
        b.set = set_of.count(v.id) ? set_of[v.id] : 0;
        b.binding = binding_of[v.id];
        if (v.sc == ScUniformConstant) {
            auto pe = types.find(pointee);
            if (pe == types.end() || pe->second.op != OpTypeSampledImage) {
                r.error = fmt("the shader declares a separate image or sampler at set %u binding %u; the harness binds "
                              "combined image samplers only", b.set, b.binding);
                return r;
            }
            b.type = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
            r.bindings.push_back(b);
            continue;
        }
        b.type = (v.sc == ScStorageBuffer || buffer_block.count(pointee)) ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER
                                                                            : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        b.size = size_of(pointee, b.unsized, 0);
        r.bindings.push_back(b);
    }
    return r;
}

// ---------------------------------------------------------------------------------------------
// The process-wide instance and device.

VKAPI_ATTR VkBool32 VKAPI_CALL on_validation(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                             VkDebugUtilsMessageTypeFlagsEXT,
                                             const VkDebugUtilsMessengerCallbackDataEXT* data, void* user);

struct Device {
    std::mutex run_lock;  // one run at a time per process
    std::mutex msg_lock;
    std::vector<std::string> validation_errors;
    bool validation = false;

    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    VkPhysicalDevice phys = VK_NULL_HANDLE;
    VkPhysicalDeviceProperties props{};
    VkPhysicalDeviceMemoryProperties mem{};
    VkDevice dev = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    u32 family = 0;
    shaderc_compiler_t compiler = nullptr;
    std::string error;  // why the device could not be created

    Device() { error = create(); }
    ~Device() {
        if (compiler) shaderc_compiler_release(compiler);
        if (dev) vkDestroyDevice(dev, nullptr);
        if (messenger) {
            auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
                vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
            if (destroy) destroy(instance, messenger, nullptr);
        }
        if (instance) vkDestroyInstance(instance, nullptr);
    }

    std::string create() {
        u32 n = 0;
        vkEnumerateInstanceLayerProperties(&n, nullptr);
        std::vector<VkLayerProperties> layers(n);
        vkEnumerateInstanceLayerProperties(&n, layers.data());
        for (auto& l : layers)
            if (std::strcmp(l.layerName, "VK_LAYER_KHRONOS_validation") == 0) validation = true;

        VkApplicationInfo app{};
        app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        app.pApplicationName = "zv_xlat_compute_harness";
        app.apiVersion = VK_API_VERSION_1_3;
        const char* layer = "VK_LAYER_KHRONOS_validation";
        const char* ext = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
        VkDebugUtilsMessengerCreateInfoEXT mci{};
        mci.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
        mci.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        mci.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                          VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
        mci.pfnUserCallback = on_validation;
        mci.pUserData = this;
        VkInstanceCreateInfo ici{};
        ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        ici.pApplicationInfo = &app;
        if (validation) {
            ici.enabledLayerCount = 1;
            ici.ppEnabledLayerNames = &layer;
            ici.enabledExtensionCount = 1;
            ici.ppEnabledExtensionNames = &ext;
            ici.pNext = &mci;  // also covers instance creation itself
        }
        if (VkResult e = vkCreateInstance(&ici, nullptr, &instance); e != VK_SUCCESS)
            return fmt("vkCreateInstance failed (%d)", e);
        if (validation) {
            auto create_m = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
                vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
            if (!create_m || create_m(instance, &mci, nullptr, &messenger) != VK_SUCCESS)
                return "the validation layer is installed but its messenger could not be created";
        }

        vkEnumeratePhysicalDevices(instance, &n, nullptr);
        std::vector<VkPhysicalDevice> devs(n);
        vkEnumeratePhysicalDevices(instance, &n, devs.data());
        // The CPU device, so results do not depend on whichever GPU the machine has.
        for (VkPhysicalDevice d : devs) {
            VkPhysicalDeviceProperties p;
            vkGetPhysicalDeviceProperties(d, &p);
            if (p.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU && p.apiVersion >= VK_API_VERSION_1_3) {
                phys = d;
                props = p;
                break;
            }
        }
        if (!phys) return "no Vulkan 1.3 CPU device (lavapipe) found";
        vkGetPhysicalDeviceMemoryProperties(phys, &mem);

        vkGetPhysicalDeviceQueueFamilyProperties(phys, &n, nullptr);
        std::vector<VkQueueFamilyProperties> fams(n);
        vkGetPhysicalDeviceQueueFamilyProperties(phys, &n, fams.data());
        bool found = false;
        for (u32 i = 0; i < n && !found; ++i)
            if (fams[i].queueFlags & VK_QUEUE_COMPUTE_BIT) { family = i; found = true; }
        if (!found) return "the CPU device has no compute queue";

        // Translated shaders use 64-bit integers for guest addresses and take their workgroup size
        // from specialisation constants (LocalSizeId, which needs maintenance4); robust access
        // keeps a stray guest address from touching memory outside its buffer.
        VkPhysicalDeviceVulkan13Features have13{};
        have13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
        VkPhysicalDeviceFeatures2 have{};
        have.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
        have.pNext = &have13;
        vkGetPhysicalDeviceFeatures2(phys, &have);
        if (!have13.maintenance4) return "the CPU device lacks maintenance4 (workgroup size by specialisation)";
        VkPhysicalDeviceVulkan13Features want13{};
        want13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
        want13.maintenance4 = VK_TRUE;
        VkPhysicalDeviceFeatures2 want{};
        want.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
        want.pNext = &want13;
        want.features.shaderInt64 = have.features.shaderInt64;
        want.features.robustBufferAccess = have.features.robustBufferAccess;
        want.features.imageCubeArray = have.features.imageCubeArray;  // cube-array samplers
        float prio = 1.0f;
        VkDeviceQueueCreateInfo qci{};
        qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        qci.queueFamilyIndex = family;
        qci.queueCount = 1;
        qci.pQueuePriorities = &prio;
        VkDeviceCreateInfo dci{};
        dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        dci.pNext = &want;
        dci.queueCreateInfoCount = 1;
        dci.pQueueCreateInfos = &qci;
        if (VkResult e = vkCreateDevice(phys, &dci, nullptr, &dev); e != VK_SUCCESS)
            return fmt("vkCreateDevice failed (%d)", e);
        vkGetDeviceQueue(dev, family, 0, &queue);
        compiler = shaderc_compiler_initialize();
        if (!compiler) return "shaderc_compiler_initialize failed";
        return "";
    }

    std::vector<std::string> take_errors() {
        std::lock_guard<std::mutex> g(msg_lock);
        std::vector<std::string> out;
        out.swap(validation_errors);
        return out;
    }
};

VKAPI_ATTR VkBool32 VKAPI_CALL on_validation(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                             VkDebugUtilsMessageTypeFlagsEXT,
                                             const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
        auto* d = static_cast<Device*>(user);
        std::lock_guard<std::mutex> g(d->msg_lock);
        d->validation_errors.push_back(data && data->pMessage ? data->pMessage : "(no message)");
    }
    return VK_FALSE;
}

Device& device() {
    static Device d;
    return d;
}

// ---------------------------------------------------------------------------------------------
// One run: every object it creates, destroyed in reverse order.

struct Buffer {
    const Binding* decl = nullptr;
    VkBuffer buf = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    u32 size = 0;
    void* map = nullptr;
};

struct Image {
    const Binding* decl = nullptr;
    const TextureInit* init = nullptr;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;
    Buffer staging;
};

struct Run {
    Device& d;
    std::vector<Buffer> buffers;
    std::vector<Image> images;
    std::vector<VkDescriptorSetLayout> set_layouts;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkShaderModule module = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkCommandPool cmd_pool = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;

    explicit Run(Device& dev) : d(dev) {}
    ~Run() {
        VkDevice v = d.dev;
        if (fence) vkDestroyFence(v, fence, nullptr);
        if (cmd_pool) vkDestroyCommandPool(v, cmd_pool, nullptr);
        if (pool) vkDestroyDescriptorPool(v, pool, nullptr);
        if (pipeline) vkDestroyPipeline(v, pipeline, nullptr);
        if (module) vkDestroyShaderModule(v, module, nullptr);
        if (layout) vkDestroyPipelineLayout(v, layout, nullptr);
        for (VkDescriptorSetLayout l : set_layouts) vkDestroyDescriptorSetLayout(v, l, nullptr);
        for (Image& i : images) {
            if (i.sampler) vkDestroySampler(v, i.sampler, nullptr);
            if (i.view) vkDestroyImageView(v, i.view, nullptr);
            if (i.image) vkDestroyImage(v, i.image, nullptr);
            if (i.memory) vkFreeMemory(v, i.memory, nullptr);
            free_buffer(i.staging);
        }
        for (Buffer& b : buffers) free_buffer(b);
    }
    void free_buffer(Buffer& b) {
        VkDevice v = d.dev;
        if (b.map) vkUnmapMemory(v, b.memory);
        if (b.buf) vkDestroyBuffer(v, b.buf, nullptr);
        if (b.memory) vkFreeMemory(v, b.memory, nullptr);
    }

    // The image, its view and sampler, and a staging buffer holding its texels for the upload.
    std::string make_image(Image& im) {
        const TextureInit& t = *im.init;
        const bool cube = t.kind == TextureInit::KCube || t.kind == TextureInit::KCubeArray;
        const bool layered = cube || t.kind == TextureInit::K2DArray || t.kind == TextureInit::K1DArray;
        const VkFormat format = t.shadow ? VK_FORMAT_D32_SFLOAT : VK_FORMAT_R32G32B32A32_SFLOAT;
        const u32 texel = t.shadow ? 4 : 16;
        VkImageCreateInfo ici{};
        ici.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        ici.flags = cube ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
        ici.imageType = t.kind == TextureInit::K3D ? VK_IMAGE_TYPE_3D
                        : (t.kind == TextureInit::K1D || t.kind == TextureInit::K1DArray) ? VK_IMAGE_TYPE_1D
                                                                                          : VK_IMAGE_TYPE_2D;
        ici.format = format;
        ici.extent = {t.width, t.height, t.kind == TextureInit::K3D ? t.depth : 1};
        ici.mipLevels = t.levels;
        ici.arrayLayers = layered ? t.depth : 1;
        ici.samples = VK_SAMPLE_COUNT_1_BIT;
        ici.tiling = VK_IMAGE_TILING_OPTIMAL;
        ici.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        ici.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        if (VkResult e = vkCreateImage(d.dev, &ici, nullptr, &im.image); e != VK_SUCCESS)
            return fmt("vkCreateImage failed (%d)", e);
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(d.dev, im.image, &req);
        u32 type = UINT32_MAX;
        for (u32 i = 0; i < d.mem.memoryTypeCount; ++i)
            if (req.memoryTypeBits & (1u << i)) { type = i; break; }
        VkMemoryAllocateInfo mai{};
        mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        mai.allocationSize = req.size;
        mai.memoryTypeIndex = type;
        if (type == UINT32_MAX) return "no memory type for the image";
        if (VkResult e = vkAllocateMemory(d.dev, &mai, nullptr, &im.memory); e != VK_SUCCESS)
            return fmt("vkAllocateMemory for an image failed (%d)", e);
        vkBindImageMemory(d.dev, im.image, im.memory, 0);

        static const VkImageViewType k_view[] = {VK_IMAGE_VIEW_TYPE_1D, VK_IMAGE_VIEW_TYPE_2D, VK_IMAGE_VIEW_TYPE_3D,
                                                 VK_IMAGE_VIEW_TYPE_CUBE, VK_IMAGE_VIEW_TYPE_2D_ARRAY,
                                                 VK_IMAGE_VIEW_TYPE_CUBE_ARRAY, VK_IMAGE_VIEW_TYPE_1D_ARRAY};
        VkImageViewCreateInfo vci{};
        vci.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vci.image = im.image;
        vci.viewType = k_view[t.kind];
        vci.format = format;
        vci.subresourceRange = {VkImageAspectFlags(t.shadow ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT), 0,
                                t.levels, 0, ici.arrayLayers};
        if (VkResult e = vkCreateImageView(d.dev, &vci, nullptr, &im.view); e != VK_SUCCESS)
            return fmt("vkCreateImageView failed (%d)", e);
        VkSamplerCreateInfo sci{};
        sci.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
        sci.magFilter = sci.minFilter = VK_FILTER_NEAREST;
        sci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
        sci.addressModeU = sci.addressModeV = sci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        sci.compareEnable = t.shadow;
        sci.compareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
        sci.maxLod = (float)t.levels;
        if (VkResult e = vkCreateSampler(d.dev, &sci, nullptr, &im.sampler); e != VK_SUCCESS)
            return fmt("vkCreateSampler failed (%d)", e);

        u64 bytes = 0;
        for (u32 l = 0; l < t.levels; l++)
            bytes += u64(std::max(t.width >> l, 1u)) * std::max(t.height >> l, 1u) *
                     (t.kind == TextureInit::K3D ? std::max(t.depth >> l, 1u) : ici.arrayLayers) * texel;
        if (t.texels.size() * 4 != bytes)
            return fmt("texture at binding %u: %zu texel floats given, %llu bytes needed", t.binding, t.texels.size(),
                       (unsigned long long)bytes);
        im.staging.size = (u32)bytes;
        if (std::string e = make_buffer(im.staging, VK_BUFFER_USAGE_TRANSFER_SRC_BIT); !e.empty()) return e;
        std::memcpy(im.staging.map, t.texels.data(), bytes);
        return "";
    }

    // Records the upload of every image and leaves them ready for sampling.
    void record_uploads(VkCommandBuffer cb) {
        for (Image& im : images) {
            const TextureInit& t = *im.init;
            const bool is3d = t.kind == TextureInit::K3D;
            const u32 layers = is3d ? 1 : (t.kind == TextureInit::K1D || t.kind == TextureInit::K2D ? 1 : t.depth);
            const VkImageAspectFlags aspect = t.shadow ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
            VkImageMemoryBarrier b{};
            b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
            b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.image = im.image;
            b.subresourceRange = {aspect, 0, t.levels, 0, layers};
            b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
            b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                                 nullptr, 1, &b);
            std::vector<VkBufferImageCopy> regions;
            VkDeviceSize off = 0;
            const u32 texel = t.shadow ? 4 : 16;
            for (u32 l = 0; l < t.levels; l++) {
                VkBufferImageCopy r{};
                r.bufferOffset = off;
                r.imageSubresource = {aspect, l, 0, layers};
                const u32 w = std::max(t.width >> l, 1u), h = std::max(t.height >> l, 1u);
                const u32 dz = is3d ? std::max(t.depth >> l, 1u) : 1;
                r.imageExtent = {w, h, dz};
                regions.push_back(r);
                off += VkDeviceSize(w) * h * dz * layers * texel;
            }
            vkCmdCopyBufferToImage(cb, im.staging.buf, im.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                   (u32)regions.size(), regions.data());
            b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
            b.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
            b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
            vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr,
                                 0, nullptr, 1, &b);
        }
    }

    std::string make_buffer(Buffer& b, VkBufferUsageFlags usage) {
        VkBufferCreateInfo bci{};
        bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bci.size = b.size;
        bci.usage = usage;
        bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        if (VkResult e = vkCreateBuffer(d.dev, &bci, nullptr, &b.buf); e != VK_SUCCESS)
            return fmt("vkCreateBuffer failed (%d)", e);
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(d.dev, b.buf, &req);
        const VkMemoryPropertyFlags need = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        u32 type = UINT32_MAX;
        for (u32 i = 0; i < d.mem.memoryTypeCount; ++i)
            if ((req.memoryTypeBits & (1u << i)) && (d.mem.memoryTypes[i].propertyFlags & need) == need) { type = i; break; }
        if (type == UINT32_MAX) return "no host-visible coherent memory type";
        VkMemoryAllocateInfo mai{};
        mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        mai.allocationSize = req.size;
        mai.memoryTypeIndex = type;
        if (VkResult e = vkAllocateMemory(d.dev, &mai, nullptr, &b.memory); e != VK_SUCCESS)
            return fmt("vkAllocateMemory of %u bytes failed (%d)", b.size, e);
        vkBindBufferMemory(d.dev, b.buf, b.memory, 0);
        if (VkResult e = vkMapMemory(d.dev, b.memory, 0, VK_WHOLE_SIZE, 0, &b.map); e != VK_SUCCESS)
            return fmt("vkMapMemory failed (%d)", e);
        std::memset(b.map, 0, b.size);
        return "";
    }
};

std::string numbered(const std::string& text) {
    std::string out;
    int line = 1;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out += fmt("%4d  ", line++) + text.substr(start, end - start) + "\n";
        start = end + 1;
    }
    return out;
}

std::string compile(Device& d, const std::string& glsl, std::vector<u32>& spv) {
    shaderc_compile_options_t opt = shaderc_compile_options_initialize();
    shaderc_compile_options_set_target_env(opt, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_3);
    shaderc_compilation_result_t res = shaderc_compile_into_spv(d.compiler, glsl.data(), glsl.size(),
                                                                shaderc_compute_shader, "translated.comp", "main", opt);
    shaderc_compile_options_release(opt);
    std::string err;
    if (shaderc_result_get_compilation_status(res) != shaderc_compilation_status_success) {
        err = std::string("GLSL compilation failed:\n") + shaderc_result_get_error_message(res) + "\n" + numbered(glsl);
    } else {
        const size_t n = shaderc_result_get_length(res) / 4;
        spv.resize(n);
        std::memcpy(spv.data(), shaderc_result_get_bytes(res), n * 4);
    }
    shaderc_result_release(res);
    return err;
}

std::string dispatch(Device& d, const ComputeJob& job, std::vector<u32>& out) {
    std::vector<u32> spv;
    if (std::string e = compile(d, job.glsl, spv); !e.empty()) return e;
    Reflection refl = reflect(spv);
    if (!refl.error.empty()) return refl.error;

    const VkPhysicalDeviceLimits& lim = d.props.limits;
    const u64 invocations = u64(job.local_size[0]) * job.local_size[1] * job.local_size[2];
    for (int i = 0; i < 3; ++i) {
        if (job.local_size[i] == 0 || job.local_size[i] > lim.maxComputeWorkGroupSize[i] ||
            job.groups[i] == 0 || job.groups[i] > lim.maxComputeWorkGroupCount[i])
            return fmt("workgroup size or count %d out of the device's limits", i);
    }
    if (invocations > lim.maxComputeWorkGroupInvocations)
        return fmt("workgroup of %llu invocations exceeds the device's %u", (unsigned long long)invocations,
                   lim.maxComputeWorkGroupInvocations);
    if (refl.push_size > lim.maxPushConstantsSize)
        return fmt("push constants of %u bytes exceed the device's %u", refl.push_size, lim.maxPushConstantsSize);

    Run run(d);
    // Sampled images, from the job's textures at their bindings.
    for (const Binding& b : refl.bindings) {
        if (b.type != VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) continue;
        const TextureInit* t = nullptr;
        for (const TextureInit& ti : job.textures)
            if (ti.set == b.set && ti.binding == b.binding) t = &ti;
        if (!t) return fmt("the shader samples an image at set %u binding %u that the job does not give", b.set, b.binding);
        run.images.push_back(Image{});
        run.images.back().decl = &b;
        run.images.back().init = t;
    }
    for (Image& im : run.images)
        if (std::string e = run.make_image(im); !e.empty()) return e;
    // Buffers, one per binding, sized by the declaration and what the job puts in them.
    run.buffers.resize(refl.bindings.size());
    const Buffer* readback = nullptr;
    for (size_t i = 0; i < refl.bindings.size(); ++i) {
        const Binding& b = refl.bindings[i];
        Buffer& buf = run.buffers[i];
        buf.decl = &b;
        if (b.type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) continue;
        const std::vector<u32>* init = nullptr;
        u32 want = b.size;
        if (b.unsized) want = std::max(want, job.default_storage_bytes);
        if (b.set == STAGE_SET && b.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER && job.cbufs.count(b.binding))
            init = &job.cbufs.at(b.binding);
        if (b.set == STAGE_SET && b.binding == GMEM_BINDING && b.type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER) {
            if (job.gmem_bytes) want = std::max(b.size, job.gmem_bytes);
            init = &job.gmem_init;
        }
        for (const BufferInit& bi : job.buffers) {
            if (bi.set != b.set || bi.binding != b.binding) continue;
            init = &bi.words;
            if (bi.size_bytes) want = std::max(b.size, bi.size_bytes);
        }
        if (init) want = std::max<u32>(want, static_cast<u32>(init->size() * 4));
        buf.size = std::max<u32>((want + 15) & ~15u, 16);
        if (b.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER && buf.size > lim.maxUniformBufferRange)
            return fmt("uniform buffer at set %u binding %u needs %u bytes, over the device's %u", b.set, b.binding,
                       buf.size, lim.maxUniformBufferRange);
        const VkBufferUsageFlags usage = b.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER ? VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT
                                                                                    : VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        if (std::string e = run.make_buffer(buf, usage); !e.empty()) return e;
        if (init && !init->empty()) std::memcpy(buf.map, init->data(), init->size() * 4);
        if (b.set == job.read_set && b.binding == job.read_binding) readback = &buf;
    }
    if (!readback)
        return fmt("the shader declares no buffer at set %u binding %u to read back", job.read_set, job.read_binding);

    // Descriptor set layouts for sets 0..highest, empty where the module declares nothing.
    u32 nsets = 0;
    for (const Binding& b : refl.bindings) nsets = std::max(nsets, b.set + 1);
    if (nsets > lim.maxBoundDescriptorSets) return "the shader uses more descriptor sets than the device binds";
    u32 n_ubo = 0, n_ssbo = 0, n_img = 0;
    for (u32 s = 0; s < nsets; ++s) {
        std::vector<VkDescriptorSetLayoutBinding> lb;
        for (const Binding& b : refl.bindings) {
            if (b.set != s) continue;
            VkDescriptorSetLayoutBinding x{};
            x.binding = b.binding;
            x.descriptorType = b.type;
            x.descriptorCount = 1;
            x.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
            lb.push_back(x);
            (b.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER ? n_ubo
             : b.type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER ? n_ssbo
                                                           : n_img)++;
        }
        VkDescriptorSetLayoutCreateInfo lci{};
        lci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        lci.bindingCount = static_cast<u32>(lb.size());
        lci.pBindings = lb.data();
        VkDescriptorSetLayout l = VK_NULL_HANDLE;
        if (VkResult e = vkCreateDescriptorSetLayout(d.dev, &lci, nullptr, &l); e != VK_SUCCESS)
            return fmt("vkCreateDescriptorSetLayout failed (%d)", e);
        run.set_layouts.push_back(l);
    }
    if (n_ubo > lim.maxPerStageDescriptorUniformBuffers)
        return fmt("the shader declares %u uniform buffers, over the device's %u per stage", n_ubo,
                   lim.maxPerStageDescriptorUniformBuffers);

    VkPushConstantRange pcr{VK_SHADER_STAGE_COMPUTE_BIT, 0, (refl.push_size + 3) & ~3u};
    VkPipelineLayoutCreateInfo plci{};
    plci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    plci.setLayoutCount = nsets;
    plci.pSetLayouts = run.set_layouts.data();
    plci.pushConstantRangeCount = refl.push_size ? 1 : 0;
    plci.pPushConstantRanges = &pcr;
    if (VkResult e = vkCreatePipelineLayout(d.dev, &plci, nullptr, &run.layout); e != VK_SUCCESS)
        return fmt("vkCreatePipelineLayout failed (%d)", e);

    VkShaderModuleCreateInfo smci{};
    smci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    smci.codeSize = spv.size() * 4;
    smci.pCode = spv.data();
    if (VkResult e = vkCreateShaderModule(d.dev, &smci, nullptr, &run.module); e != VK_SUCCESS)
        return fmt("vkCreateShaderModule failed (%d)", e);

    // The workgroup size travels as specialisation constants 0, 1 and 2.
    VkSpecializationMapEntry entries[3];
    for (u32 i = 0; i < 3; ++i) entries[i] = VkSpecializationMapEntry{i, i * 4, 4};
    VkSpecializationInfo specialization{3, entries, sizeof job.local_size, job.local_size};
    VkComputePipelineCreateInfo cpci{};
    cpci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    cpci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    cpci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    cpci.stage.module = run.module;
    cpci.stage.pName = "main";
    cpci.stage.pSpecializationInfo = &specialization;
    cpci.layout = run.layout;
    if (VkResult e = vkCreateComputePipelines(d.dev, VK_NULL_HANDLE, 1, &cpci, nullptr, &run.pipeline); e != VK_SUCCESS)
        return fmt("vkCreateComputePipelines failed (%d)", e);

    std::vector<VkDescriptorSet> sets(nsets, VK_NULL_HANDLE);
    if (nsets) {
        std::vector<VkDescriptorPoolSize> sizes;
        if (n_ubo) sizes.push_back({VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, n_ubo});
        if (n_ssbo) sizes.push_back({VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, n_ssbo});
        if (n_img) sizes.push_back({VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, n_img});
        if (sizes.empty()) sizes.push_back({VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1});
        VkDescriptorPoolCreateInfo dpci{};
        dpci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        dpci.maxSets = nsets;
        dpci.poolSizeCount = static_cast<u32>(sizes.size());
        dpci.pPoolSizes = sizes.data();
        if (VkResult e = vkCreateDescriptorPool(d.dev, &dpci, nullptr, &run.pool); e != VK_SUCCESS)
            return fmt("vkCreateDescriptorPool failed (%d)", e);
        VkDescriptorSetAllocateInfo dsai{};
        dsai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        dsai.descriptorPool = run.pool;
        dsai.descriptorSetCount = nsets;
        dsai.pSetLayouts = run.set_layouts.data();
        if (VkResult e = vkAllocateDescriptorSets(d.dev, &dsai, sets.data()); e != VK_SUCCESS)
            return fmt("vkAllocateDescriptorSets failed (%d)", e);
        std::vector<VkDescriptorBufferInfo> infos(run.buffers.size());
        std::vector<VkWriteDescriptorSet> writes;
        std::vector<VkDescriptorImageInfo> iinfos(run.images.size());
        for (size_t i = 0; i < run.images.size(); ++i) {
            const Image& im = run.images[i];
            iinfos[i] = VkDescriptorImageInfo{im.sampler, im.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
            VkWriteDescriptorSet w{};
            w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            w.dstSet = sets[im.decl->set];
            w.dstBinding = im.decl->binding;
            w.descriptorCount = 1;
            w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
            w.pImageInfo = &iinfos[i];
            writes.push_back(w);
        }
        for (size_t i = 0; i < run.buffers.size(); ++i) {
            const Buffer& b = run.buffers[i];
            if (b.decl->type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) continue;
            infos[i] = VkDescriptorBufferInfo{b.buf, 0, VK_WHOLE_SIZE};
            VkWriteDescriptorSet w{};
            w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            w.dstSet = sets[b.decl->set];
            w.dstBinding = b.decl->binding;
            w.descriptorCount = 1;
            w.descriptorType = b.decl->type;
            w.pBufferInfo = &infos[i];
            writes.push_back(w);
        }
        vkUpdateDescriptorSets(d.dev, static_cast<u32>(writes.size()), writes.data(), 0, nullptr);
    }

    VkCommandPoolCreateInfo cpi{};
    cpi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    cpi.queueFamilyIndex = d.family;
    if (VkResult e = vkCreateCommandPool(d.dev, &cpi, nullptr, &run.cmd_pool); e != VK_SUCCESS)
        return fmt("vkCreateCommandPool failed (%d)", e);
    VkCommandBufferAllocateInfo cbai{};
    cbai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cbai.commandPool = run.cmd_pool;
    cbai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cbai.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    if (VkResult e = vkAllocateCommandBuffers(d.dev, &cbai, &cb); e != VK_SUCCESS)
        return fmt("vkAllocateCommandBuffers failed (%d)", e);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
    run.record_uploads(cb);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, run.pipeline);
    if (nsets)
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, run.layout, 0, nsets, sets.data(), 0, nullptr);
    if (refl.push_size) {
        std::vector<u32> pc(pcr.size / 4, 0);
        std::copy_n(job.push_words.begin(), std::min(job.push_words.size(), pc.size()), pc.begin());
        vkCmdPushConstants(cb, run.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, pcr.size, pc.data());
    }
    vkCmdDispatch(cb, job.groups[0], job.groups[1], job.groups[2]);
    VkMemoryBarrier mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0, nullptr, 0,
                         nullptr);
    if (VkResult e = vkEndCommandBuffer(cb); e != VK_SUCCESS) return fmt("vkEndCommandBuffer failed (%d)", e);

    VkFenceCreateInfo fci{};
    fci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    if (VkResult e = vkCreateFence(d.dev, &fci, nullptr, &run.fence); e != VK_SUCCESS)
        return fmt("vkCreateFence failed (%d)", e);
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    if (VkResult e = vkQueueSubmit(d.queue, 1, &si, run.fence); e != VK_SUCCESS) return fmt("vkQueueSubmit failed (%d)", e);
    // Only a guard against a hung dispatch: a loaded machine finishes these in well under this.
    VkResult w = vkWaitForFences(d.dev, 1, &run.fence, VK_TRUE, 30ull * 1000 * 1000 * 1000);
    if (w == VK_TIMEOUT) {
        vkQueueWaitIdle(d.queue);
        return "the dispatch did not finish within 30 s";
    }
    if (w != VK_SUCCESS) return fmt("vkWaitForFences failed (%d)", w);

    out.assign(readback->size / 4, 0);
    std::memcpy(out.data(), readback->map, out.size() * 4);
    // A guest-memory window sized by the job reads back exactly that many bytes.
    if (job.read_set == STAGE_SET && job.read_binding == GMEM_BINDING && job.gmem_bytes)
        out.resize(std::min<size_t>(out.size(), job.gmem_bytes / 4));
    return "";
}

}  // namespace

bool device_available(std::string* why) {
    Device& d = device();
    if (why) *why = d.error;
    return d.error.empty();
}

ComputeResult run_compute(const ComputeJob& job) {
    ComputeResult r;
    Device& d = device();
    if (!d.error.empty()) {
        r.error = d.error;
        return r;
    }
    std::lock_guard<std::mutex> g(d.run_lock);
    d.take_errors();  // messages of earlier runs were reported with them
    r.error = dispatch(d, job, r.words);
    std::vector<std::string> v = d.take_errors();
    if (!v.empty()) {
        std::string all = "validation error(s):";
        for (const std::string& m : v) all += "\n  " + m;
        r.error = r.error.empty() ? all : r.error + "\n" + all;
    }
    if (!r.error.empty()) r.words.clear();
    return r;
}

ComputeResult run_compute(const std::string& glsl, const std::map<u32, std::vector<u32>>& cbufs, u32 gmem_bytes,
                          u32 invocations) {
    ComputeJob job;
    job.glsl = glsl;
    job.cbufs = cbufs;
    job.gmem_bytes = gmem_bytes;
    job.local_size[0] = invocations ? invocations : 1;
    return run_compute(job);
}

}  // namespace xh
