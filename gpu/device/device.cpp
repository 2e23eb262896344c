// The window, the Vulkan instance and device, and the swapchain.
#include "gpu/device/device.h"

#include <SDL3/SDL.h>
#include <SDL3/SDL_vulkan.h>
#include <vk_mem_alloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/data_root.h"
#include "core/fatal.h"
#include "guest/hle/services/services.h"
#include "plat/log.h"
#include "gpu/device/internal.h"
#include "gpu/device/options.h"
#include "media/input.h"
#include "gpu/device/seams.h"
#include "gpu/exec/exec.h"
#include "gpu/pipelines/binary.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/pipelines/quit.h"
#include "gpu/shaders/prep.h"
#include "gpu/shaders/shaders.h"
#include "plat/plat.h"
#include "core/settings.h"

// Brings up SDL video and the window, then the Vulkan instance, surface, GPU, logical device and
// swapchain, in that order, since each step needs handles made by an earlier one. ui_window_init
// drives the whole sequence on its first call, and the steps share their results through g_vk.
// Making the device is itself a chain: probe the GPU, decide options from the facts, list
// extensions, link the feature records, create the device, then load the stored pipeline data.
// create_swapchain can run again to replace the swapchain. The remaining functions answer queries
// and log validation, memory and device-fault details.
#define LOG_AREA "[vk] "

VkState g_vk;
u8 g_shader_stats;
SDL_Window* g_dev_window;
u8 g_dev_validating;
VkDebugUtilsMessengerEXT g_dev_messenger;

namespace {

// Atomic because the validation layer calls debug_cb on whichever thread made the Vulkan call. The
// first counts the messages that passed the filters, including those beyond the logging limit; the
// second counts errors.
std::atomic<u32> g_debug_calls{0};
std::atomic<u32> g_debug_errors{0};
// Set in create_instance before the messenger exists, so the callback reads a settled value.
bool g_validation_stop;
u8 g_fault_ext;
// Counts calls of vk_device_fault_report. Only the first passes its guard, so one lost device
// gives one report however many calls fail after it.
u32 g_fault_reports;
// These two describe the swapchain in use: create_swapchain stores the mode and present_mode the
// interpolation state. A minimised window returns before either is touched, so they still match
// the swapchain that was kept.
VkPresentModeKHR g_sc_mode = VK_PRESENT_MODE_FIFO_KHR;
bool g_sc_interp;

// An unset and an empty variable both give null. Callers that test only for null treat any text as
// yes, so YQVUZURA_HIDDEN=0 hides the window too; switches where 0 means off go through
// vk_env_nonzero instead.
const char* env_text(const char* name) {
    const char* v = getenv(name);
    return (v && *v) ? v : nullptr;
}

// fmt must hold exactly one %s. Messages without an argument end in %s and pass an empty string.
[[noreturn]] void fatal(const char* fmt, const char* arg) {
    rt_fatal_msg(fmt, arg);
    rt_fatal_trace();
}

// Validation problems end a run that asked to stop at once, without the exit handler: that
// handler's log publication would otherwise end the process with code 0.
[[noreturn]] void validation_stop_now() {
    // _Exit does not flush the C streams, so without these two calls the last messages, the
    // validation error among them, could be lost.
    fflush(stdout);
    fflush(stderr);
    _Exit(1);
}

// Filters, counts and logs the validation messages. An error is counted before the stop check, and
// in stop mode its text is logged before the process ends, whatever the logging limit says.
VKAPI_ATTR VkBool32 VKAPI_CALL debug_cb(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                        VkDebugUtilsMessageTypeFlagsEXT,
                                        const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    // The severity bits grow with importance (info 0x10, warning 0x100, error 0x1000), so they can
    // be compared as numbers.
    if (severity < VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) return VK_FALSE;
    // Texture images stay in the general layout by design; the layer's advice to use the transfer
    // layouts for copies is not a fault.
    constexpr int32_t GENERAL_LAYOUT_ADVICE = 0x4dae5635;
    if (data && data->messageIdNumber == GENERAL_LAYOUT_ADVICE && severity < VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT)
        return VK_FALSE;
    const char* msg = (data && data->pMessage) ? data->pMessage : "";
    bool error = severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    if (error) g_debug_errors.fetch_add(1, std::memory_order_relaxed);
    if (error && g_validation_stop) {
        rt_log(LOG_AREA "%s\n", msg);
        rt_log(LOG_AREA "stopping at the first validation error\n");
        validation_stop_now();
    }
    // fetch_add returns the count before this message, so counts 0 to 499 are logged: 500 messages
    // at most. Later ones are still counted, which keeps a message repeated each frame from
    // flooding the log.
    if (g_debug_calls.fetch_add(1, std::memory_order_relaxed) < 500) rt_log(LOG_AREA "%s\n", msg);
    // VK_FALSE lets the Vulkan call that caused the message go on; VK_TRUE would abort it.
    return VK_FALSE;
}

bool has_ext(const std::vector<VkExtensionProperties>& list, const char* name) {
    for (const auto& e : list)
        if (strcmp(e.extensionName, name) == 0) return true;
    return false;
}

// Creates the instance with SDL's surface extensions and, when asked for, the validation layer and
// its messenger. Plain validation is optional and falls back to a run without it; with
// YQVUZURA_VK_VALIDATION_STOP, a missing layer or callback ends the process with code 1, so such a
// run cannot pass unvalidated.
void create_instance() {
    bool want_validation = env_text("YQVUZURA_VK_VALIDATION") != nullptr;
    g_validation_stop = env_text("YQVUZURA_VK_VALIDATION_STOP") != nullptr;
    // Stopping at validation errors implies validating.
    if (g_validation_stop) want_validation = true;

    Uint32 n_sdl = 0;
    const char* const* sdl_ext = SDL_Vulkan_GetInstanceExtensions(&n_sdl);
    const char* exts[16];
    u32 n_ext = 0;
    // Stops at 14 names, which leaves room in the 16 slots for the debug extension. A null list
    // from SDL adds nothing.
    for (Uint32 i = 0; sdl_ext && i < n_sdl && n_ext < 14; i++) exts[n_ext++] = sdl_ext[i];
    // The count without the debug extension, which is added last. The retry below drops that
    // extension just by passing this smaller count with the same array.
    u32 n_base = n_ext;
    if (want_validation) exts[n_ext++] = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
    const char* layer = "VK_LAYER_KHRONOS_validation";

    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "YQVuzura";
    app.pEngineName = "YQVuzura";
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ci.pApplicationInfo = &app;
    ci.enabledExtensionCount = n_ext;
    ci.ppEnabledExtensionNames = exts;
    ci.enabledLayerCount = want_validation ? 1 : 0;
    ci.ppEnabledLayerNames = &layer;
    VkResult r = vkCreateInstance(&ci, nullptr, &g_vk.instance);
    // A missing layer or debug extension makes the whole call fail, so a second attempt is made
    // with neither before the failure counts as fatal.
    if (r != VK_SUCCESS && want_validation) {
        if (g_validation_stop) {
            rt_log(LOG_AREA "cannot create an instance with required validation (%d)\n", (int)r);
            validation_stop_now();
        }
        rt_log(LOG_AREA "validation layer unavailable (%d); continuing without\n", (int)r);
        want_validation = false;
        ci.enabledLayerCount = 0;
        ci.enabledExtensionCount = n_base;
        r = vkCreateInstance(&ci, nullptr, &g_vk.instance);
    }
    if (r != VK_SUCCESS) {
        rt_fatal_msg("vkCreateInstance: %d (is a Vulkan 1.3 driver installed?)\n", (int)r);
        rt_fatal_trace();
    }
    g_dev_validating = want_validation ? 1 : 0;
    if (!want_validation) return;

    // An extension function that the loader does not export has to be looked up through the
    // instance. A null result is turned into an error code below, so one test covers both kinds of
    // failure.
    auto create = (PFN_vkCreateDebugUtilsMessengerEXT)vkGetInstanceProcAddr(
        g_vk.instance, "vkCreateDebugUtilsMessengerEXT");
    VkDebugUtilsMessengerCreateInfoEXT mi{};
    mi.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    mi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                         VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                     VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                     VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    mi.pfnUserCallback = debug_cb;
    r = create ? create(g_vk.instance, &mi, nullptr, &g_dev_messenger)
               : VK_ERROR_EXTENSION_NOT_PRESENT;
    if (r != VK_SUCCESS && g_validation_stop) {
        rt_log(LOG_AREA "required validation callback unavailable (%d)\n", (int)r);
        validation_stop_now();
    }
    if (r == VK_SUCCESS)
        rt_log(LOG_AREA "validation enabled%s\n", g_validation_stop ? " (stop on error)" : "");
}

// Picks the GPU, then a queue family on it. Needs g_vk.surface, because the family has to be able
// to present to it; it fills phys, props, qfamily and ts_valid_bits, which create_device and later
// code read.
void choose_gpu() {
    u32 n = 0;
    vkEnumeratePhysicalDevices(g_vk.instance, &n, nullptr);
    if (n == 0) fatal("no Vulkan device\n%s", "");
    std::vector<VkPhysicalDevice> devs(n);
    vkEnumeratePhysicalDevices(g_vk.instance, &n, devs.data());
    const char* pref = env_text("YQVUZURA_GPU");
    // -1 matches no index, so without YQVUZURA_GPU only the device type counts.
    long want = pref ? strtol(pref, nullptr, 10) : -1;
    int best = -1, best_score = 0;
    for (u32 i = 0; i < n; i++) {
        VkPhysicalDeviceProperties p;
        vkGetPhysicalDeviceProperties(devs[i], &p);
        rt_log(LOG_AREA "gpu %u: %s (api %u.%u.%u)\n", i, p.deviceName, VK_API_VERSION_MAJOR(p.apiVersion),
               VK_API_VERSION_MINOR(p.apiVersion), VK_API_VERSION_PATCH(p.apiVersion));
        // Comes before the scoring, so a GPU older than Vulkan 1.3 is passed over even when
        // YQVUZURA_GPU names it.
        if (p.apiVersion < VK_API_VERSION_1_3) continue;
        // The requested index outranks all types. With an integrated GPU at 0 and discrete ones at
        // 1 and 2 the scores are 2, 3, 3 and GPU 1 is used; with YQVUZURA_GPU=0 they are 100, 3, 3
        // and GPU 0 is used.
        int score = (long)i == want                                        ? 100
                    : p.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU   ? 3
                    : p.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU ? 2
                                                                             : 1;
        // The strict comparison keeps the first of equal GPUs, so the choice follows the driver's
        // order.
        if (score > best_score) best = (int)i, best_score = score;
    }
    if (best < 0) fatal("no Vulkan 1.3 device\n%s", "");
    g_vk.phys = devs[best];
    vkGetPhysicalDeviceProperties(g_vk.phys, &g_vk.props);

    u32 nq = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(g_vk.phys, &nq, nullptr);
    std::vector<VkQueueFamilyProperties> qf(nq);
    vkGetPhysicalDeviceQueueFamilyProperties(g_vk.phys, &nq, qf.data());
    bool found = false;
    // Takes the first family that does graphics, compute and presentation together. The device is
    // created with a single queue, so one family has to serve all three.
    for (u32 q = 0; q < nq && !found; q++) {
        VkQueueFlags need = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
        if ((qf[q].queueFlags & need) != need) continue;
        VkBool32 present = VK_FALSE;
        vkGetPhysicalDeviceSurfaceSupportKHR(g_vk.phys, q, g_vk.surface, &present);
        if (!present) continue;
        g_vk.qfamily = q;
        // Vulkan reports 0 here for a family that cannot write timestamps.
        g_vk.ts_valid_bits = qf[q].timestampValidBits;
        found = true;
    }
    if (!found) fatal("no graphics+present queue\n%s", "");
    rt_log(LOG_AREA "using %s\n", g_vk.props.deviceName);
}

// Two digits per byte, high half first: the bytes 0x0a 0xf3 become "0af3".
std::string hex(const u8* p, u32 n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (u32 i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// The pipeline cache file is outside input: it is offered to the driver only when it is a regular
// file whose header names this device, and "loaded" is said only when the driver kept all of it.
// A file that was refused is replaced at the next save, even when the new data has its size.
void open_pipeline_cache(const char* tag) {
    std::vector<u8> data;
    bool use = false;
    // Only a non-empty value that means zero takes this branch; unset, empty and nonzero values
    // all let the file be used. The cache object is created in each case, and the switch just
    // withholds the stored data.
    const char* pc_env = getenv("YQVUZURA_VK_PIPELINE_CACHE");
    if (pc_env && *pc_env && !vk_env_nonzero(pc_env)) {
        rt_log(LOG_AREA "pipeline cache: starting empty (YQVUZURA_VK_PIPELINE_CACHE=0)\n");
    } else if (shader_cache_tag_ok(PCACHE_TAG_PATH, tag)) {
        // An empty file counts as unread: it starts a new cache without the message about a wrong
        // header.
        bool read = shader_read_file(PCACHE_PATH, &data) && !data.empty();
        use = read && pcache_header_ok(data.data(), data.size(), g_vk.props);
        if (read && !use)
            rt_log(LOG_AREA "pipeline cache: the file's header does not fit this device: starting a new one\n");
    } else if (shader_file_present(PCACHE_PATH)) {
        rt_log(LOG_AREA "pipeline cache from another build / GPU / driver: starting a new one\n");
    }
    VkPipelineCacheCreateInfo pc{};
    pc.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    pc.initialDataSize = use ? data.size() : 0;
    pc.pInitialData = use ? data.data() : nullptr;
    VkResult r = vkCreatePipelineCache(g_vk.dev, &pc, nullptr, &g_vk.pcache);
    // A file with a fitting header can still be refused for its contents. The second attempt
    // passes no data, so a bad file costs only the stored pipelines; failure of an empty cache is
    // fatal.
    if (r != VK_SUCCESS && use) {
        rt_log(LOG_AREA "pipeline cache: the driver refused the file (%d): starting a new one\n", (int)r);
        use = false;
        pc.initialDataSize = 0;
        pc.pInitialData = nullptr;
        r = vkCreatePipelineCache(g_vk.dev, &pc, nullptr, &g_vk.pcache);
    }
    if (r != VK_SUCCESS)
        vk_fail("vkCreatePipelineCache(g_vk.dev, &pc, NULL, &g_vk.pcache)", r, __FILE__, __LINE__);
    if (!use) return;
    // With a null data pointer the call reports how many bytes the cache would save. Fewer or more
    // than the file held means the driver did not take it over unchanged, for example 0 held
    // against a file of 5,000,000 bytes.
    size_t held = 0;
    if (vkGetPipelineCacheData(g_vk.dev, g_vk.pcache, &held, nullptr) != VK_SUCCESS || held != data.size()) {
        rt_log(LOG_AREA "pipeline cache: the driver kept %zu of the file's %zu bytes: the file will be replaced\n",
               held, data.size());
        return;
    }
    rt_log(LOG_AREA "pipeline cache: loaded %zu bytes\n", data.size());
    // Reached only when the driver holds the whole file. The returns above leave pcache_saved
    // alone, so a refused or partly kept file is not recorded as already saved.
    pcache_saved = data.size();
}

// Pipeline binaries need their entry points and the device's global key; without either the
// pipeline cache does the work.
bool open_pipeline_binaries(const char* tag) {
    const char* names[] = {"vkGetPipelineKeyKHR", "vkCreatePipelineBinariesKHR",
                           "vkDestroyPipelineBinaryKHR", "vkGetPipelineBinaryDataKHR",
                           "vkReleaseCapturedPipelineDataKHR"};
    // All five are looked up before anything on disk is touched, so a driver lacking one leaves
    // the stored binaries as they are.
    for (const char* n : names) {
        if (!vkGetDeviceProcAddr(g_vk.dev, n)) {
            rt_log(LOG_AREA "pipeline binaries: functions missing; pipeline cache only\n");
            return false;
        }
    }
    auto get_key = (PfnGetPipelineKey)vkGetDeviceProcAddr(g_vk.dev, "vkGetPipelineKeyKHR");
    VkPipelineBinaryKey key{};
    key.sType = VK_STYPE_PIPELINE_BINARY_KEY;
    // A null create-info asks for the global key, which stands for the driver and device state
    // that all binaries depend on, rather than the key of one pipeline.
    if (get_key(g_vk.dev, nullptr, &key) != VK_SUCCESS) {
        rt_log(LOG_AREA "pipeline binaries: no global key; pipeline cache only\n");
        return false;
    }
    // Joins the pipeline cache's tag and the global key in hex, at most 32 bytes as 64 digits. A
    // change in either makes the stored tag differ and discards the binaries.
    std::string text = std::string(tag) + ", binary key " + hex(key.key, key.keySize > 32 ? 32 : key.keySize);
    make_dirs("cache/vk_binaries");
    // The directory is emptied before the new tag is written. If the run ends between the two, the
    // old tag still does not match and the next start clears again; the other order could leave
    // old binaries under a new tag.
    if (!shader_cache_tag_ok("cache/vk_binaries.tag", text.c_str())) {
        pb_clear_dir();
        shader_cache_tag_write("cache/vk_binaries.tag", text.c_str());
    }
    PbDriver driver;
    // Binaries go into use only when the driver table could be filled. On false nothing is
    // enabled, and the pipeline cache opened earlier carries on alone.
    if (!pb_driver_from_device(g_vk.dev, &driver)) return false;
    pb_enable(&driver);
    return true;
}

// Appends records to a pNext chain, in order.
struct PNextChain {
    // The pNext slot that the next record's address is written to: first that of the record the
    // chain starts from, then that of the record last added. Records need a null pNext when added,
    // since the last one ends the chain.
    void** tail;
    void add(void* rec, void** next) {
        *tail = rec;
        tail = next;
    }
};

// What the GPU offers: the extensions the device may use, its features and its properties.
struct DeviceProbe {
    // These have no initial value; probe_extensions sets each of them and has to run before any is
    // read.
    bool ext_border, ext_divisor, ext_host, ext_fault, ext_budget, ext_m5, ext_pb, ext_vid, ext_plib,
        ext_gpl, ext_eds3, ext_stats;
    // Zeroed from the start, so a record that is never chained, because its extension is missing,
    // reads as not supported. After probe_device, records point at each other inside this object,
    // so pass it by reference.
    VkPhysicalDeviceFeatures core{};
    VkPhysicalDeviceVulkan12Features f12{};
    VkPhysicalDeviceVertexInputDynamicStateFeaturesEXT fvid{};
    VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT fgpl{};
    VkPhysicalDeviceExtendedDynamicState3FeaturesEXT feds3{};
    VkPipelineBinaryFeatures fpb{VK_STYPE_PIPELINE_BINARY_FEATURES, nullptr, VK_FALSE};
    VkMaintenance5Features fm5{VK_STYPE_MAINTENANCE_5_FEATURES, nullptr, VK_FALSE};
    VkPhysicalDeviceDriverProperties pdrv{};
    VkPhysicalDeviceGraphicsPipelineLibraryPropertiesEXT pgpl{};
    VkPipelineBinaryProperties ppb{};
};

void probe_extensions(DeviceProbe* p) {
    u32 n = 0;
    vkEnumerateDeviceExtensionProperties(g_vk.phys, nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> avail(n);
    vkEnumerateDeviceExtensionProperties(g_vk.phys, nullptr, &n, avail.data());
    p->ext_border = has_ext(avail, VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME);
    p->ext_divisor = has_ext(avail, VK_EXT_VERTEX_ATTRIBUTE_DIVISOR_EXTENSION_NAME);
    p->ext_host = has_ext(avail, VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);
    p->ext_fault = has_ext(avail, VK_EXT_DEVICE_FAULT_EXTENSION_NAME);
    p->ext_budget = has_ext(avail, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
    p->ext_m5 = has_ext(avail, "VK_KHR_maintenance5");
    p->ext_pb = has_ext(avail, "VK_KHR_pipeline_binary");
    p->ext_vid = has_ext(avail, VK_EXT_VERTEX_INPUT_DYNAMIC_STATE_EXTENSION_NAME);
    p->ext_plib = has_ext(avail, VK_KHR_PIPELINE_LIBRARY_EXTENSION_NAME);
    p->ext_gpl = has_ext(avail, VK_EXT_GRAPHICS_PIPELINE_LIBRARY_EXTENSION_NAME);
    p->ext_eds3 = has_ext(avail, VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME);
    p->ext_stats = has_ext(avail, VK_KHR_PIPELINE_EXECUTABLE_PROPERTIES_EXTENSION_NAME);
}

// Asks the driver twice, for features and then for properties. The extension flags come first
// because they decide which records may be chained; the driver fills in place whatever it finds on
// the chain.
void probe_device(DeviceProbe* p) {
    probe_extensions(p);
    VkPhysicalDeviceFeatures2 f2{};
    f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    p->f12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    p->fvid.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_INPUT_DYNAMIC_STATE_FEATURES_EXT;
    p->fgpl.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_FEATURES_EXT;
    p->feds3.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT;
    // The Vulkan 1.2 record is always on the chain and the optional ones hang behind it. A record
    // is chained only if its extension is present, as the others may be unknown to the driver.
    f2.pNext = &p->f12;
    PNextChain chain{&p->f12.pNext};
    if (p->ext_vid) chain.add(&p->fvid, &p->fvid.pNext);
    if (p->ext_gpl) chain.add(&p->fgpl, &p->fgpl.pNext);
    if (p->ext_eds3) chain.add(&p->feds3, &p->feds3.pNext);
    if (p->ext_pb) chain.add(&p->fpb, &p->fpb.pNext);
    if (p->ext_m5) chain.add(&p->fm5, &p->fm5.pNext);
    vkGetPhysicalDeviceFeatures2(g_vk.phys, &f2);
    p->core = f2.features;

    VkPhysicalDeviceProperties2 p2{};
    p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    p->pdrv.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
    p->pgpl.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_PROPERTIES_EXT;
    p->ppb.sType = VK_STYPE_PIPELINE_BINARY_PROPERTIES;
    p2.pNext = &p->pdrv;
    // Starts a second, separate chain for the properties; the feature chain is complete and no
    // longer needed.
    chain = PNextChain{&p->pdrv.pNext};
    if (p->ext_gpl) chain.add(&p->pgpl, &p->pgpl.pNext);
    if (p->ext_pb) chain.add(&p->ppb, &p->ppb.pNext);
    vkGetPhysicalDeviceProperties2(g_vk.phys, &p2);
}

// The facts the device options are decided from: the probe and the switches.
DeviceFacts device_facts(const DeviceProbe& p) {
    // Gathers everything vk_decide_options works from in one place, so that the decisions depend
    // on these values rather than on Vulkan calls.
    DeviceFacts facts;
    facts.vendor_id = g_vk.props.vendorID;
    facts.api_version = g_vk.props.apiVersion;
    facts.driver_id = (u32)p.pdrv.driverID;
    facts.driver_name = p.pdrv.driverName;
    facts.integrated = g_vk.props.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    facts.ext_pipeline_binary = p.ext_pb;
    facts.ext_maintenance5 = p.ext_m5;
    facts.feat_pipeline_binaries = p.fpb.pipelineBinaries;
    facts.feat_maintenance5 = p.fm5.maintenance5;
    facts.pb_props[0] = (int)p.ppb.internalCache;
    facts.pb_props[1] = (int)p.ppb.internalCacheControl;
    facts.pb_props[2] = (int)p.ppb.prefersInternalCache;
    facts.pb_props[3] = (int)p.ppb.precompiledInternalCache;
    facts.pb_props[4] = (int)p.ppb.compressedData;
    facts.ext_vertex_input_dynamic = p.ext_vid;
    facts.feat_vertex_input_dynamic = p.fvid.vertexInputDynamicState;
    facts.feat_buffer_device_address = p.f12.bufferDeviceAddress;
    facts.feat_robust_buffer_access = p.core.robustBufferAccess;
    facts.feat_vertex_stores = p.core.vertexPipelineStoresAndAtomics;
    facts.feat_fragment_stores = p.core.fragmentStoresAndAtomics;
    // The switches are handed over as raw text, null when unset, so the deciding code can tell an
    // unset variable from one set to 0.
    facts.env_lean_usage = getenv("YQVUZURA_VK_LEAN_USAGE");
    facts.env_smaa_stencil = getenv("YQVUZURA_VK_SMAA_STENCIL");
    facts.env_no_frame_clear = getenv("YQVUZURA_NO_FRAME_CLEAR");
    facts.env_cb_release = getenv("YQVUZURA_VK_CB_RELEASE");
    facts.env_cb_early_reset = getenv("YQVUZURA_VK_CB_EARLY_RESET");
    facts.env_cpu_astc = getenv("YQVUZURA_VK_CPU_ASTC");
    facts.env_pipeline_binary = getenv("YQVUZURA_VK_PIPELINE_BINARY");
    facts.env_dyn_vertex = getenv("YQVUZURA_VK_DYN_VERTEX");
    facts.env_gmem_lazy = getenv("YQVUZURA_VK_GMEM_LAZY");
    facts.env_no_gmem = getenv("YQVUZURA_VK_NO_GMEM");
    return facts;
}

// Has to run before enable_features, which reads g_vk.gmem_bda. The dynamic vertex input choice is
// left out on purpose: load_vertex_input stores it once the device can be asked for the function.
void apply_choices(const DeviceChoices& ch) {
    g_vk.lean_usage = ch.lean_usage;
    g_vk.smaa_stencil = ch.smaa_stencil;
    g_vk.no_frame_clear = ch.no_frame_clear;
    g_vk.cb_release = ch.cb_release;
    g_vk.cb_early_reset = ch.cb_early_reset;
    g_vk.cpu_astc = ch.cpu_astc;
    g_vk.gmem_lazy = ch.gmem_lazy;
    g_vk.gmem_bda = ch.gmem_bda;
    g_vk.shader_stores = ch.shader_stores;
}

// The extension list, in this order; sets what the device will have of the optional ones.
std::vector<const char*> device_extensions(const DeviceProbe& p, const DeviceChoices& ch) {
    std::vector<const char*> exts;
    exts.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    if (p.ext_border) exts.push_back(VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME);
    if (p.ext_divisor) exts.push_back(VK_EXT_VERTEX_ATTRIBUTE_DIVISOR_EXTENSION_NAME);
    // Any non-empty text in the variable turns host import off. The result is kept in one variable
    // so that the list and g_vk.host_import cannot disagree.
    bool host = p.ext_host && !env_text("YQVUZURA_VK_NO_HOST_IMPORT");
    if (host) exts.push_back(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);
    if (p.ext_fault) exts.push_back(VK_EXT_DEVICE_FAULT_EXTENSION_NAME);
    if (p.ext_budget) exts.push_back(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
    // Both names go in together because VK_KHR_pipeline_binary builds on maintenance5.
    if (ch.pipeline_binaries) {
        exts.push_back("VK_KHR_maintenance5");
        exts.push_back("VK_KHR_pipeline_binary");
    }
    if (ch.dyn_vertex) exts.push_back(VK_EXT_VERTEX_INPUT_DYNAMIC_STATE_EXTENSION_NAME);
    // Needs both extensions and the feature bit, since the graphics pipeline library depends on
    // the plain pipeline library. gpl_probe_wanted has the last word.
    bool gpl = gpl_probe_wanted(p.ext_plib && p.ext_gpl && p.fgpl.graphicsPipelineLibrary);
    if (gpl) {
        exts.push_back(VK_KHR_PIPELINE_LIBRARY_EXTENSION_NAME);
        exts.push_back(VK_EXT_GRAPHICS_PIPELINE_LIBRARY_EXTENSION_NAME);
    }
    // The statistics need the extension as well as the switch; without it the switch has no effect
    // and g_shader_stats stays 0.
    if (vk_env_nonzero(getenv("YQVUZURA_VK_SHADER_STATS")) && p.ext_stats) {
        exts.push_back(VK_KHR_PIPELINE_EXECUTABLE_PROPERTIES_EXTENSION_NAME);
        g_shader_stats = 1;
        rt_log(LOG_AREA "shader statistics on (YQVUZURA_VK_SHADER_STATS): one [stats] line per "
               "pipeline stage, pipelines not cached\n");
    }
    // Recorded from the same conditions as the list above, so later code uses an extension only if
    // the device was created with it.
    g_vk.custom_border = p.ext_border;
    g_vk.attrib_divisor = p.ext_divisor;
    g_vk.host_import = host;
    g_fault_ext = p.ext_fault;
    g_vk.gpl_probe = gpl;
    return exts;
}

// The decisions' lines after the first, with the driver line before the ASTC line.
void log_driver_and_choices(const DeviceProbe& p, const DeviceChoices& ch) {
    // The three texts are prepared before the loop and tell a missing extension ("no extension")
    // from one that is there but lacks the feature ("no").
    char gpl_text[128], vid_text[16], eds3_text[160];
    if (p.ext_gpl)
        snprintf(gpl_text, sizeof gpl_text, "%s (fast linking %s, independent interpolation decoration %s)",
                 p.fgpl.graphicsPipelineLibrary ? "yes" : "no",
                 p.pgpl.graphicsPipelineLibraryFastLinking ? "yes" : "no",
                 p.pgpl.graphicsPipelineLibraryIndependentInterpolationDecoration ? "yes" : "no");
    else
        snprintf(gpl_text, sizeof gpl_text, "no extension");
    snprintf(vid_text, sizeof vid_text, "%s",
             p.ext_vid ? (p.fvid.vertexInputDynamicState ? "yes" : "no") : "no extension");
    if (p.ext_eds3)
        snprintf(eds3_text, sizeof eds3_text,
                 "polygon mode %d, samples %d, alpha to coverage %d, blend enable %d, blend "
                 "equation %d, write mask %d",
                 (int)p.feds3.extendedDynamicState3PolygonMode,
                 (int)p.feds3.extendedDynamicState3RasterizationSamples,
                 (int)p.feds3.extendedDynamicState3AlphaToCoverageEnable,
                 (int)p.feds3.extendedDynamicState3ColorBlendEnable,
                 (int)p.feds3.extendedDynamicState3ColorBlendEquation,
                 (int)p.feds3.extendedDynamicState3ColorWriteMask);
    else
        snprintf(eds3_text, sizeof eds3_text, "no extension");
    for (size_t i = 1; i < ch.log.size(); i++) {
        // The driver line sits between the command-buffer lines and the ASTC line.
        if (ch.log[i].rfind("[vk] ASTC", 0) == 0)
            rt_log(LOG_AREA "driver %s %s; graphics pipeline library: %s; vertex input dynamic state: "
                   "%s; extended dynamic state 3: %s\n",
                   p.pdrv.driverName, p.pdrv.driverInfo, gpl_text, vid_text, eds3_text);
        // The line already carries its "[vk]" prefix, so LOG_AREA is not added. Passing it through
        // %s keeps a percent sign in the text from being read as a format.
        rt_log("%s", ch.log[i].c_str());
    }
}

// The features the device is created with, each exactly when the GPU has it, as one pNext chain
// from f2. Chained in place: never copied once enable_features has run.
struct EnabledFeatures {
    VkPhysicalDeviceFeatures2 f2{};
    VkPhysicalDeviceVulkan11Features e11{};
    VkPhysicalDeviceVulkan12Features e12{};
    VkPhysicalDeviceVulkan13Features e13{};
    VkPhysicalDeviceCustomBorderColorFeaturesEXT border{};
    VkPhysicalDeviceVertexAttributeDivisorFeaturesEXT divisor{};
    VkPhysicalDeviceFaultFeaturesEXT fault{};
    VkPhysicalDeviceVertexInputDynamicStateFeaturesEXT vid{};
    // This record and the next start out true because they are chained only when pipeline binaries
    // were chosen.
    VkPipelineBinaryFeatures pb{VK_STYPE_PIPELINE_BINARY_FEATURES, nullptr, VK_TRUE};
    VkMaintenance5Features m5{VK_STYPE_MAINTENANCE_5_FEATURES, nullptr, VK_TRUE};
    VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT gpl{};
    VkPhysicalDevicePipelineExecutablePropertiesFeaturesKHR stats{};
};

// Copies the wanted features one by one instead of the whole struct. Asking for one the GPU lacks
// makes vkCreateDevice fail, and turning on all it has would enable features nobody asked for. A
// new core feature has to be added here before shaders or pipelines may use it.
VkPhysicalDeviceFeatures core_features(const VkPhysicalDeviceFeatures& core) {
    VkPhysicalDeviceFeatures en{};
    en.robustBufferAccess = core.robustBufferAccess;
    en.imageCubeArray = core.imageCubeArray;
    en.independentBlend = core.independentBlend;
    en.sampleRateShading = core.sampleRateShading;
    en.dualSrcBlend = core.dualSrcBlend;
    en.depthClamp = core.depthClamp;
    en.depthBiasClamp = core.depthBiasClamp;
    en.fillModeNonSolid = core.fillModeNonSolid;
    en.wideLines = core.wideLines;
    en.largePoints = core.largePoints;
    en.samplerAnisotropy = core.samplerAnisotropy;
    en.textureCompressionBC = core.textureCompressionBC;
    en.vertexPipelineStoresAndAtomics = core.vertexPipelineStoresAndAtomics;
    en.fragmentStoresAndAtomics = core.fragmentStoresAndAtomics;
    en.shaderClipDistance = core.shaderClipDistance;
    en.shaderInt64 = core.shaderInt64;
    // A GPU without 64-bit integers only gets a warning; device creation goes on.
    if (!core.shaderInt64) rt_log(LOG_AREA "warning: no shaderInt64 (64-bit address math in shaders)\n");
    return en;
}

// Fills all records and links those that apply. Each extension record on the chain must have its
// extension in the list from device_extensions, so both use the same conditions; change them
// together.
void enable_features(EnabledFeatures* e, const DeviceProbe& p, const DeviceChoices& ch) {
    e->f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    e->f2.features = core_features(p.core);
    e->e11.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES;
    e->e11.storageBuffer16BitAccess = VK_TRUE;
    e->e12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    e->e12.samplerMirrorClampToEdge = p.f12.samplerMirrorClampToEdge;
    e->e12.storageBuffer8BitAccess = p.f12.storageBuffer8BitAccess;
    e->e12.uniformAndStorageBuffer8BitAccess = p.f12.uniformAndStorageBuffer8BitAccess;
    e->e12.shaderInt8 = p.f12.shaderInt8;
    e->e12.scalarBlockLayout = p.f12.scalarBlockLayout;
    // Not probed, because Vulkan 1.2 and later require it. The submission timeline made in
    // make_device_objects depends on it.
    e->e12.timelineSemaphore = VK_TRUE;
    e->e12.bufferDeviceAddress = g_vk.gmem_bda;
    e->e13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    // The five features set here are mandatory in Vulkan 1.3, and choose_gpu passes over older
    // devices, so none needs a probe.
    e->e13.shaderDemoteToHelperInvocation = VK_TRUE;
    e->e13.shaderTerminateInvocation = VK_TRUE;
    e->e13.synchronization2 = VK_TRUE;
    e->e13.dynamicRendering = VK_TRUE;
    e->e13.maintenance4 = VK_TRUE;
    e->f2.pNext = &e->e11;
    e->e11.pNext = &e->e12;
    e->e12.pNext = &e->e13;
    // The four fixed records are linked by hand above; the optional ones follow from the 1.3
    // record on. They are filled in whether used or not, but the driver sees only those that are
    // chained.
    PNextChain chain{&e->e13.pNext};
    e->border.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT;
    e->border.customBorderColors = VK_TRUE;
    e->border.customBorderColorWithoutFormat = VK_TRUE;
    if (p.ext_border) chain.add(&e->border, &e->border.pNext);
    e->divisor.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_ATTRIBUTE_DIVISOR_FEATURES_EXT;
    e->divisor.vertexAttributeInstanceRateDivisor = VK_TRUE;
    if (p.ext_divisor) chain.add(&e->divisor, &e->divisor.pNext);
    e->fault.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT;
    e->fault.deviceFault = VK_TRUE;
    if (p.ext_fault) chain.add(&e->fault, &e->fault.pNext);
    e->vid.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_INPUT_DYNAMIC_STATE_FEATURES_EXT;
    e->vid.vertexInputDynamicState = VK_TRUE;
    if (ch.dyn_vertex) chain.add(&e->vid, &e->vid.pNext);
    if (ch.pipeline_binaries) {
        chain.add(&e->pb, &e->pb.pNext);
        chain.add(&e->m5, &e->m5.pNext);
    }
    e->gpl.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_FEATURES_EXT;
    e->gpl.graphicsPipelineLibrary = VK_TRUE;
    if (g_vk.gpl_probe) chain.add(&e->gpl, &e->gpl.pNext);
    e->stats.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PIPELINE_EXECUTABLE_PROPERTIES_FEATURES_KHR;
    e->stats.pipelineExecutableInfo = VK_TRUE;
    if (g_shader_stats) chain.add(&e->stats, &e->stats.pNext);
}

void make_device(const EnabledFeatures& features, const std::vector<const char*>& exts) {
    float prio = 1.0f;
    VkDeviceQueueCreateInfo qi{};
    qi.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qi.queueFamilyIndex = g_vk.qfamily;
    qi.queueCount = 1;
    qi.pQueuePriorities = &prio;
    VkDeviceCreateInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    // The features travel on this chain with pEnabledFeatures left null, because Vulkan does not
    // allow both ways at once.
    di.pNext = &features.f2;
    di.queueCreateInfoCount = 1;
    di.pQueueCreateInfos = &qi;
    di.enabledExtensionCount = (u32)exts.size();
    di.ppEnabledExtensionNames = exts.data();
    VK_CHECK(vkCreateDevice(g_vk.phys, &di, NULL, &g_vk.dev));
    vkGetDeviceQueue(g_vk.dev, g_vk.qfamily, 0, &g_vk.queue);
}

// Runs after make_device, as the function pointer comes from the device. The flag is set first and
// taken back if the pointer is missing, so a set flag means that set_vertex_input can be called.
void load_vertex_input(bool dyn_vertex) {
    g_vk.dyn_vertex = dyn_vertex;
    if (!g_vk.dyn_vertex) return;
    g_vk.set_vertex_input = (PFN_vkCmdSetVertexInputEXT)vkGetDeviceProcAddr(g_vk.dev, "vkCmdSetVertexInputEXT");
    if (!g_vk.set_vertex_input) g_vk.dyn_vertex = 0;
    rt_log(LOG_AREA "vertex input: %s\n", g_vk.dyn_vertex ? "dynamic (VK_EXT_vertex_input_dynamic_state)"
                                                      : "in each pipeline (vkCmdSetVertexInputEXT missing)");
}

// The allocator, the submission timeline and the command pool of the new device.
void make_device_objects(bool budget) {
    VmaAllocatorCreateInfo ai{};
    ai.instance = g_vk.instance;
    ai.physicalDevice = g_vk.phys;
    ai.device = g_vk.dev;
    ai.vulkanApiVersion = VK_API_VERSION_1_3;
    // The allocator may use the budget extension only if the device was created with it.
    // device_extensions adds it on the same probe flag, so the two agree.
    if (budget) ai.flags |= VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT;
    VK_CHECK(vmaCreateAllocator(&ai, &g_vk.vma));
    vk_log_memory("start");

    // A timeline semaphore's value can only grow, so starting at 0 leaves every number from 1 up
    // free for submissions.
    VkSemaphoreTypeCreateInfo ti{};
    ti.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
    ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    ti.initialValue = 0;
    VkSemaphoreCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    si.pNext = &ti;
    VK_CHECK(vkCreateSemaphore(g_vk.dev, &si, NULL, &g_vk.timeline));
    VkCommandPoolCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Lets a single command buffer be reset by itself instead of only the whole pool at once.
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pi.queueFamilyIndex = g_vk.qfamily;
    VK_CHECK(vkCreateCommandPool(g_vk.dev, &pi, NULL, &g_vk.pool));
}

// Runs the steps from probe to caches. The order matters: apply_choices and device_extensions
// store flags that enable_features reads, and the loading steps at the end need the created
// device. probe and features stay in this frame throughout, so the pointers inside their chains
// remain valid.
void create_device() {
    DeviceProbe probe;
    probe_device(&probe);
    // The decisions that depend on the GPU and driver, with their reasons.
    DeviceFacts facts = device_facts(probe);
    settings_resolve_defaults(facts.integrated);
    DeviceChoices ch = vk_decide_options(facts);
    // The first line (usage, stencil, clears) comes before the extension list, the rest after the
    // driver line.
    if (!ch.log.empty()) rt_log("%s", ch.log[0].c_str());
    apply_choices(ch);
    std::vector<const char*> exts = device_extensions(probe, ch);
    log_driver_and_choices(probe, ch);
    EnabledFeatures features;
    enable_features(&features, probe, ch);
    make_device(features, exts);
    load_vertex_input(ch.dyn_vertex);
    make_device_objects(probe.ext_budget);

    char tag[512];
    // One tag serves both stores: the pipeline cache compares it directly, and the binaries' tag
    // is built by adding the global key to it.
    pipeline_cache_tag(tag);
    open_pipeline_cache(tag);
    if (ch.pipeline_binaries) open_pipeline_binaries(tag);
}

}  // namespace

// Ends the run after a failed Vulkan call. For a lost device the fault report comes first, while
// the device handle is still there to be asked.
void vk_fail(const char* call, VkResult r, const char* file, int line) {
    if (r == VK_ERROR_DEVICE_LOST) vk_device_fault_report();
    rt_fatal_msg("%s failed: %d (%s:%d)\n", call, (int)r, file, line);
    rt_fatal_trace();
}

// A display server that is busy (a loaded machine, many clients connecting at once) can refuse a
// connection that it accepts a moment later: a few tries over about two seconds before giving up.
static void sdl_init_video() {
    constexpr int TRIES = 8;
    constexpr u64 STEP_NS = 250'000'000;
    // Eight tries with a wait after each but the last: 7 x 250 ms = 1.75 s. The loop needs no end
    // condition, because success returns and the eighth failure does not come back from fatal.
    for (int i = 1;; i++) {
        if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMEPAD)) return;
        if (i == TRIES) fatal("SDL_Init: %s\n", SDL_GetError());
        rt_log(LOG_AREA "SDL_Init failed (%s); trying again\n", SDL_GetError());
        plat_sleep_until_ns(plat_now_ns() + STEP_NS);
    }
}

// Sets up the window and everything drawn with; a second call finds g_dev_window set and does
// nothing. Settings are loaded before the window is made, because the fullscreen choice is read
// from them.
void ui_window_init() {
    if (g_dev_window) return;
    // Every exit from here on goes through the ordered shutdown and publishes the session log.
    on_exit(quick_exit_handler, nullptr);
    settings_load();
    input_apply_background();
    sdl_init_video();
    input_load_user_mappings();

    int w = 1280, h = 720;
    const char* size_env = env_text("YQVUZURA_WINDOW");
    const char* hidden_env = env_text("YQVUZURA_HIDDEN");
    int pw = 0, ph = 0;
    if (size_env) {
        // A malformed or non-positive size keeps the default rather than asking SDL for nonsense.
        if (sscanf(size_env, "%dx%d", &pw, &ph) == 2 && pw > 0 && ph > 0) w = pw, h = ph;
    } else {
        vk_menu().window_size(&w, &h);
    }

    // When YQVUZURA_NO_USER_INPUT is set, it alone decides, so 0 keeps a scripted run's window
    // activating as usual. Otherwise any one of the five variables below marks the run as
    // scripted.
    const char* nui = getenv("YQVUZURA_NO_USER_INPUT");
    bool scripted = nui ? vk_env_nonzero(nui)
                        : (env_text("YQVUZURA_INPUT") || env_text("YQVUZURA_DOORJUMP_TEST") ||
                           env_text("YQVUZURA_PLACE") || env_text("YQVUZURA_HOST_INPUT") ||
                           env_text("YQVUZURA_BIND_TEST"));
    // Set before the window is created, because SDL looks at the hint when it shows the window.
    // The new window then does not take the focus from whatever the user is working in.
    if (scripted) SDL_SetHint("SDL_WINDOW_ACTIVATE_WHEN_SHOWN", "0");

    // The Vulkan flag is needed for SDL_Vulkan_CreateSurface below. High pixel density means that
    // the size in pixels can exceed the window size, which is why create_swapchain asks for
    // pixels.
    SDL_WindowFlags flags = SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIGH_PIXEL_DENSITY;
    if (hidden_env) flags |= SDL_WINDOW_HIDDEN;
    SDL_Window* win = SDL_CreateWindow("ZORV Vuvavu", w, h, flags);
    if (!win) fatal("SDL_CreateWindow: %s\n", SDL_GetError());
    rt_window_icon(win);
    vk_menu().window_made(win);
    // An explicit size or a hidden window wins over the saved fullscreen setting, so the size
    // asked for is the one used.
    if (g_settings.fullscreen && !size_env && !hidden_env) SDL_SetWindowFullscreen(win, true);

    // The surface needs both the window and the instance, and choose_gpu needs the surface to test
    // for presentation, so these steps cannot be swapped.
    create_instance();
    if (!SDL_Vulkan_CreateSurface(win, g_vk.instance, nullptr, &g_vk.surface))
        fatal("SDL_Vulkan_CreateSurface: %s\n", SDL_GetError());
    choose_gpu();
    create_device();

    pipeline_cache_saver_start();
    // The window is published only once the swapchain exists: a non-null window means the device
    // is complete.
    g_dev_window = win;
    vi_set_focus_query(ui_window_focused);
    // Reads g_dev_window when the surface leaves the size open, so the window has to be set by
    // now.
    create_swapchain();
    vk_exec_init();
    vk_shaders_init();
    // exit() runs its handlers in the reverse order of their registration, and the validation
    // layer and the driver, loaded with the device, registered the destructors of their globals
    // after the handler above. Registered again now, the ordered shutdown (builders, recorder and
    // render thread stopped) runs before those destructors while threads may still be inside them;
    // it ends the process itself, so the first registration serves only exits before this point.
    on_exit(quick_exit_handler, nullptr);
}

// Chooses the mode for a new swapchain and records whether interpolation asked for it. Without
// YQVUZURA_VK_PRESENT this is fifo when interp_wanted() gives 2 and mailbox otherwise. Text other
// than "mailbox" or "immediate" also means fifo.
VkPresentModeKHR present_mode() {
    const char* want = env_text("YQVUZURA_VK_PRESENT");
    g_sc_interp = interp_wanted() == 2;
    if (!want) want = g_sc_interp ? "fifo" : "mailbox";
    VkPresentModeKHR mode = strcmp(want, "mailbox") == 0     ? VK_PRESENT_MODE_MAILBOX_KHR
                            : strcmp(want, "immediate") == 0 ? VK_PRESENT_MODE_IMMEDIATE_KHR
                                                             : VK_PRESENT_MODE_FIFO_KHR;
    VkPresentModeKHR modes[16];
    u32 n = 16;
    VkResult r = vkGetPhysicalDeviceSurfacePresentModesKHR(g_vk.phys, g_vk.surface, &n, modes);
    // VK_INCOMPLETE only says that there are more than 16 modes, and those received are still
    // good. After a real error the list counts as empty, which leads to fifo.
    if (r != VK_SUCCESS && r != VK_INCOMPLETE) n = 0;
    for (u32 i = 0; i < n; i++)
        if (modes[i] == mode) return mode;
    // Vulkan guarantees fifo on every surface that can present, so this fallback needs no search.
    return VK_PRESENT_MODE_FIFO_KHR;
}

VkPresentModeKHR vk_sc_mode() { return g_sc_mode; }
bool vk_sc_interp() { return g_sc_interp; }

// Makes the swapchain for the window's current size and replaces an existing one. The old image
// views and swapchain are destroyed here, so callers must make sure that the GPU no longer uses
// them.
void create_swapchain() {
    VkSurfaceCapabilitiesKHR caps;
    VK_CHECK(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(g_vk.phys, g_vk.surface, &caps));
    u32 w = caps.currentExtent.width, h = caps.currentExtent.height;
    // This value means that the surface has no size of its own and takes that of the swapchain, so
    // the window's size in pixels is used. Negative or failed sizes become 0 and end in the return
    // below.
    if (w == 0xFFFFFFFFu) {
        int pw = 0, ph = 0;
        SDL_GetWindowSizeInPixels(g_dev_window, &pw, &ph);
        w = pw > 0 ? (u32)pw : 0;
        h = ph > 0 ? (u32)ph : 0;
    }
    // A minimised window keeps its old swapchain.
    if (w == 0 || h == 0) return;

    VkSurfaceFormatKHR formats[64];
    u32 nf = 64;
    VkResult fr = vkGetPhysicalDeviceSurfaceFormatsKHR(g_vk.phys, g_vk.surface, &nf, formats);
    // A list cut off at 64 is accepted. An empty list with a success code is reported as an
    // unsupported format, since formats[0] is read next and must exist.
    if ((fr != VK_SUCCESS && fr != VK_INCOMPLETE) || nf == 0)
        vk_fail("vkGetPhysicalDeviceSurfaceFormatsKHR(g_vk.phys, g_vk.surface, &nf, formats)",
                fr != VK_SUCCESS ? fr : VK_ERROR_FORMAT_NOT_SUPPORTED, __FILE__, __LINE__);
    // The first format is the fallback. The loop prefers 8-bit BGRA without sRGB encoding in the
    // format, so values written to the image are stored unconverted.
    VkSurfaceFormatKHR fmt = formats[0];
    for (u32 i = 0; i < nf; i++)
        if (formats[i].format == VK_FORMAT_B8G8R8A8_UNORM &&
            formats[i].colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR)
            fmt = formats[i];

    // One image more than the minimum, so that the application is less likely to wait for one. A
    // maximum of 0 means no limit: minimum 2 with maximum 0 gives 3, and minimum 3 with maximum 3
    // gives 4, cut to 3. The last limit is the size of the arrays in g_vk.
    u32 count = caps.minImageCount + 1;
    if (caps.maxImageCount && caps.maxImageCount < count) count = caps.maxImageCount;
    if (count > VK_MAX_SWAPCHAIN_IMAGES) count = VK_MAX_SWAPCHAIN_IMAGES;

    VkSwapchainKHR old = g_vk.swapchain;
    VkSwapchainCreateInfoKHR ci{};
    ci.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    ci.surface = g_vk.surface;
    ci.minImageCount = count;
    ci.imageFormat = fmt.format;
    ci.imageColorSpace = fmt.colorSpace;
    ci.imageExtent = {w, h};
    ci.imageArrayLayers = 1;
    ci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                    VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.preTransform = caps.currentTransform;
    ci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    ci.presentMode = present_mode();
    ci.clipped = VK_TRUE;
    // Handing over the old swapchain lets the driver reuse its resources. It is retired by this
    // but not freed, so it is destroyed separately below.
    ci.oldSwapchain = old;
    g_sc_mode = ci.presentMode;
    VK_CHECK(vkCreateSwapchainKHR(g_vk.dev, &ci, NULL, &g_vk.swapchain));
    const char* mode_name = ci.presentMode == VK_PRESENT_MODE_IMMEDIATE_KHR      ? "immediate"
                            : ci.presentMode == VK_PRESENT_MODE_MAILBOX_KHR      ? "mailbox"
                            : ci.presentMode == VK_PRESENT_MODE_FIFO_KHR         ? "fifo"
                            : ci.presentMode == VK_PRESENT_MODE_FIFO_RELAXED_KHR ? "fifo-relaxed"
                                                                                 : "other present mode";

    // sc_count still holds the old number here; it must not be overwritten before the old views
    // are gone.
    for (u32 i = 0; i < g_vk.sc_count; i++)
        if (g_vk.sc_views[i]) vkDestroyImageView(g_vk.dev, g_vk.sc_views[i], nullptr);
    if (old) vkDestroySwapchainKHR(g_vk.dev, old, nullptr);
    g_vk.sc_format = fmt.format;
    g_vk.surf_width = g_vk.sc_width = w;
    g_vk.surf_height = g_vk.sc_height = h;
    // The driver may create more images than requested, so the real number is read back, up to the
    // size of the array.
    u32 n = VK_MAX_SWAPCHAIN_IMAGES;
    VkResult ir = vkGetSwapchainImagesKHR(g_vk.dev, g_vk.swapchain, &n, g_vk.sc_images);
    if (ir != VK_SUCCESS && ir != VK_INCOMPLETE)
        vk_fail("vkGetSwapchainImagesKHR(g_vk.dev, g_vk.swapchain, &n, g_vk.sc_images)", ir,
                __FILE__, __LINE__);
    g_vk.sc_count = n;
    rt_log(LOG_AREA "swapchain %ux%u, %u images, %s\n", w, h, n, mode_name);
    for (u32 i = 0; i < n; i++) {
        VkImageViewCreateInfo vi{};
        vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vi.image = g_vk.sc_images[i];
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = fmt.format;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VK_CHECK(vkCreateImageView(g_vk.dev, &vi, NULL, &g_vk.sc_views[i]));
    }
}

// Decides once whether shaders are optimised and keeps the answer for the run. The first call must
// come after choose_gpu unless the variable is set: before that the vendor is 0, and "no" would be
// kept.
bool vk_optimise_shaders() {
    static int s_opt = -1;
    // -1 means undecided. Threads that arrive together may each decide, but they reach the same
    // answer from the same inputs, so relaxed order is enough and the worst case is a repeated log
    // line.
    int v = __atomic_load_n(&s_opt, __ATOMIC_RELAXED);
    if (v >= 0) return v != 0;
    const char* e = getenv("YQVUZURA_VK_OPT_FS");
    bool from_env = e && *e;
    // A set variable overrides the vendor in both directions: 0 turns the optimiser off on Mali
    // and 1 turns it on elsewhere.
    v = from_env ? (strtoll(e, nullptr, 10) != 0) : (vk_gpu_vendor() == 0x13B5);
    if (v) rt_log(LOG_AREA "fragment / compute shaders optimised (spirv-opt)%s\n",
                  from_env ? " (YQVUZURA_VK_OPT_FS)" : ": Mali");
    __atomic_store_n(&s_opt, v, __ATOMIC_RELAXED);
    return v != 0;
}

// Gives 0 until choose_gpu has picked a device, since props is not filled before that.
u32 vk_gpu_vendor() { return g_vk.phys ? g_vk.props.vendorID : 0; }

u32 vk_validation_messages() { return g_debug_calls.load(); }
u32 vk_validation_errors() { return g_debug_errors.load(); }

// Logs what the driver knows about a lost device. Failures here are only logged and never go
// through vk_fail, which itself calls this function. It does nothing on later calls, without the
// extension, or before the device exists.
void vk_device_fault_report() {
    if (g_fault_reports++ != 0 || !g_fault_ext || !g_vk.dev) return;
    auto get = (PFN_vkGetDeviceFaultInfoEXT)vkGetDeviceProcAddr(g_vk.dev, "vkGetDeviceFaultInfoEXT");
    if (!get) return;
    VkDeviceFaultCountsEXT counts{};
    counts.sType = VK_STRUCTURE_TYPE_DEVICE_FAULT_COUNTS_EXT;
    // The first call, without an info record, only returns the counts; the second fills in the
    // arrays.
    if (get(g_vk.dev, &counts, nullptr) != VK_SUCCESS) {
        rt_log(LOG_AREA "device fault: no info\n");
        return;
    }
    // The counts are both the size of the arrays and the limit for the driver. With 20 addresses
    // reported, 16 are asked for and the second call answers VK_INCOMPLETE, which is accepted
    // below.
    if (counts.addressInfoCount > 16) counts.addressInfoCount = 16;
    if (counts.vendorInfoCount > 16) counts.vendorInfoCount = 16;
    // Asks for no vendor binary dump, as there is no buffer for one.
    counts.vendorBinarySize = 0;
    VkDeviceFaultAddressInfoEXT addrs[16]{};
    VkDeviceFaultVendorInfoEXT vendors[16]{};
    VkDeviceFaultInfoEXT info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_FAULT_INFO_EXT;
    info.pAddressInfos = addrs;
    info.pVendorInfos = vendors;
    VkResult r = get(g_vk.dev, &counts, &info);
    if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
        rt_log(LOG_AREA "device fault: no info\n");
        return;
    }
    static const char* const kinds[] = {"none",       "read invalid", "write invalid", "execute invalid",
                                        "ip unknown", "ip invalid",   "ip valid"};
    rt_log(LOG_AREA "device fault: %s\n", info.description);
    for (u32 i = 0; i < counts.addressInfoCount; i++) {
        // The names in kinds follow the order of the Vulkan enum from 0 to 6; a newer value prints
        // "?" instead of reading past the table.
        u32 t = (u32)addrs[i].addressType;
        rt_log(LOG_AREA "  address %s %#llx (precision %#llx)\n", t < 7 ? kinds[t] : "?",
               (unsigned long long)addrs[i].reportedAddress,
               (unsigned long long)addrs[i].addressPrecision);
    }
    for (u32 i = 0; i < counts.vendorInfoCount; i++)
        rt_log(LOG_AREA "  vendor: %s (code %#llx data %#llx)\n", vendors[i].description,
               (unsigned long long)vendors[i].vendorFaultCode,
               (unsigned long long)vendors[i].vendorFaultData);
}

// Logs one line per memory heap, with when naming the moment. Before the allocator exists it does
// nothing, so it can be called early.
void vk_log_memory(const char* when) {
    if (!g_vk.vma) return;
    const VkPhysicalDeviceMemoryProperties* mp = nullptr;
    vmaGetMemoryProperties(g_vk.vma, &mp);
    VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
    vmaGetHeapBudgets(g_vk.vma, budgets);
    for (u32 i = 0; i < mp->memoryHeapCount; i++) {
        const VmaBudget& b = budgets[i];
        // Shifting by 20 turns bytes into units of 1,048,576, rounded down: 8,589,934,592 bytes
        // print as 8192 MB. "In use" is the usage VMA reports for the heap, while "ours" counts
        // only the allocations made through this allocator.
        rt_log(LOG_AREA "memory (%s) heap %u %s: %llu MB, budget %llu MB, in use %llu MB, ours %llu MB "
               "in %u allocations\n",
               when, i, (mp->memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) ? "device-local" : "system",
               (unsigned long long)(mp->memoryHeaps[i].size >> 20),
               (unsigned long long)(b.budget >> 20), (unsigned long long)(b.usage >> 20),
               (unsigned long long)(b.statistics.allocationBytes >> 20),
               b.statistics.allocationCount);
    }
}
