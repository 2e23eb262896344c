// Pipeline creation through the shared Vulkan pipeline cache, its file and its saver thread.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/device/seams.h"
#include "gpu/pipelines/binary.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/pipelines/quit.h"
#include "plat/plat.h"

// Creates pipelines for the build code and keeps the driver's cache on disk. Both public creation
// calls end in one template that picks statistics capture, stored binaries or the shared cache. A
// background thread saves the cache at a fixed period, and a save writes only when the size
// differs from the last one stored. Saves are serialised by g_save_lock, while g_saver_lock covers
// the thread's start and its stop flag.
#define LOG_AREA "[vk] "

size_t pcache_saved;
const char* const PCACHE_PATH = "cache/vk_pipelines.bin";
const char* const PCACHE_TAG_PATH = "cache/vk_pipelines.bin.tag";
// Set by the building thread just before creation and printed by log_pipeline_stats; thread-local
// so that parallel builds do not mix their labels.
thread_local char g_stats_label[96];

namespace {

// Four 32-bit words followed by the 16-byte UUID.
constexpr u32 PCACHE_HEADER_BYTES = 32;
constexpr int SAVER_PERIOD_S = 180;

std::mutex g_save_lock;
std::mutex g_saver_lock;
std::condition_variable g_saver_cond;
bool g_saver_stop;
std::thread& g_saver = *new std::thread;  // never destroyed, like the workers
// The counters as last logged, used under g_save_lock so that an unchanged set is not logged
// again.
PbCounters g_pb_reported;

// Appends one " name=value" to the text already in line; what does not fit is cut off by snprintf.
void log_stat_item(char* line, size_t size, const VkPipelineExecutableStatisticKHR& s) {
    size_t len = strlen(line);
    switch (s.format) {
    case VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_BOOL32_KHR:
        snprintf(line + len, size - len, " %s=%u", s.name, s.value.b32);
        break;
    case VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_INT64_KHR:
        snprintf(line + len, size - len, " %s=%lld", s.name, (long long)s.value.i64);
        break;
    case VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_UINT64_KHR:
        snprintf(line + len, size - len, " %s=%llu", s.name, (unsigned long long)s.value.u64);
        break;
    default:
        snprintf(line + len, size - len, " %s=%.3f", s.name, s.value.f64);
        break;
    }
}

void log_pipeline_stats(VkPipeline pipe) {
    auto props = (PFN_vkGetPipelineExecutablePropertiesKHR)vkGetDeviceProcAddr(
        g_vk.dev, "vkGetPipelineExecutablePropertiesKHR");
    auto stats = (PFN_vkGetPipelineExecutableStatisticsKHR)vkGetDeviceProcAddr(
        g_vk.dev, "vkGetPipelineExecutableStatisticsKHR");
    // The entry points are missing when the device lacks the extension; the pipeline is still
    // good, so only the log lines are dropped.
    if (!props || !stats) return;
    VkPipelineInfoKHR pi{VK_STRUCTURE_TYPE_PIPELINE_INFO_KHR, nullptr, pipe};
    VkPipelineExecutablePropertiesKHR ex[8];
    for (auto& e : ex) e = vk_rec<VkPipelineExecutablePropertiesKHR>(VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_PROPERTIES_KHR);
    u32 nex = 8;
    // Only negative results are errors. With more than eight executables the driver returns
    // VK_INCOMPLETE, which is positive, and the first eight are logged.
    if (props(g_vk.dev, &pi, &nex, ex) < 0) return;
    for (u32 i = 0; i < nex; i++) {
        VkPipelineExecutableInfoKHR ei{VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_INFO_KHR, nullptr, pipe, i};
        VkPipelineExecutableStatisticKHR st[32];
        for (auto& s : st) s = vk_rec<VkPipelineExecutableStatisticKHR>(VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_STATISTIC_KHR);
        u32 nst = 32;
        if (stats(g_vk.dev, &ei, &nst, st) < 0) nst = 0;
        char line[1100];
        snprintf(line, sizeof line, "[stats] %s | %s:", g_stats_label, ex[i].name);
        // Stops at 976 characters, which leaves at least 124 bytes of the 1100 for the last item.
        for (u32 k = 0; k < nst && strlen(line) < 976; k++) log_stat_item(line, sizeof line, st[k]);
        rt_log("%s\n", line);
    }
}

}  // namespace

namespace {

VkResult create_one(const VkGraphicsPipelineCreateInfo* ci, VkPipelineCache cache, VkPipeline* out) {
    PlatLeakUnchecked driver_held;
    return vkCreateGraphicsPipelines(g_vk.dev, cache, 1, ci, nullptr, out);
}
VkResult create_one(const VkComputePipelineCreateInfo* ci, VkPipelineCache cache, VkPipeline* out) {
    PlatLeakUnchecked driver_held;
    return vkCreateComputePipelines(g_vk.dev, cache, 1, ci, nullptr, out);
}
VkResult binary_path(const VkGraphicsPipelineCreateInfo* ci, VkPipeline* out) { return pb_make(ci, nullptr, out); }
VkResult binary_path(const VkComputePipelineCreateInfo* ci, VkPipeline* out) { return pb_make(nullptr, ci, out); }

// Statistics capture (uncached), stored binaries, or the shared pipeline cache.
template <typename CreateInfo>
VkResult create_pipeline(const CreateInfo* ci, VkPipeline* out) {
    if (g_shader_stats) {
        // Works on a copy because the caller's create info is const; the pNext chain is still the
        // caller's, so creation feedback is filled in as usual.
        CreateInfo c = *ci;
        c.flags |= VK_PIPELINE_CREATE_CAPTURE_STATISTICS_BIT_KHR;
        VkResult r = create_one(&c, VK_NULL_HANDLE, out);
        if (r == VK_SUCCESS) log_pipeline_stats(*out);
        return r;
    }
    if (pb_enabled()) return binary_path(ci, out);
    return create_one(ci, g_vk.pcache, out);
}

}  // namespace

VkResult vk_create_graphics_pipeline(const VkGraphicsPipelineCreateInfo* ci, VkPipeline* out) {
    return create_pipeline(ci, out);
}

VkResult vk_create_compute_pipeline(const VkComputePipelineCreateInfo* ci, VkPipeline* out) {
    return create_pipeline(ci, out);
}

// Checks that stored cache data belongs to this device. The stated header length must be at least
// 32 and within the data, and the version, vendor, device and UUID must match. Null or short data
// is refused.
bool pcache_header_ok(const u8* data, size_t size, const VkPhysicalDeviceProperties& props) {
    if (!data || size < PCACHE_HEADER_BYTES) return false;
    u32 words[4];
    // Copied out because the byte buffer need not be aligned for u32 access.
    memcpy(words, data, sizeof words);
    return words[0] >= PCACHE_HEADER_BYTES && words[0] <= size && words[1] == VK_PIPELINE_CACHE_HEADER_VERSION_ONE &&
           words[2] == props.vendorID && words[3] == props.deviceID &&
           memcmp(data + 16, props.pipelineCacheUUID, VK_UUID_SIZE) == 0;
}

// Describes the device for the tag file next to the cache. It includes the driver version, which
// pcache_header_ok does not compare.
void pipeline_cache_tag(char buf[512]) {
    char detail[400], uuid[33];
    // Each step writes two digits and a terminator that the next one overwrites: 16 bytes make 32
    // digits plus the final zero, hence 33.
    for (int i = 0; i < 16; i++) snprintf(uuid + 2 * i, 3, "%02x", g_vk.props.pipelineCacheUUID[i]);
    snprintf(detail, sizeof detail, "%s, vendor %x device %x, driver %u, cache %s", g_vk.props.deviceName,
             g_vk.props.vendorID, g_vk.props.deviceID, g_vk.props.driverVersion, uuid);
    shader_cache_tag(buf, 512, detail);
}

void vk_pipeline_cache_save() {
    std::lock_guard<std::mutex> lock(g_save_lock);
    if (!g_vk.dev || !g_vk.pcache) return;
    size_t size = 0;
    if (vkGetPipelineCacheData(g_vk.dev, g_vk.pcache, &size, nullptr) == VK_SUCCESS && size && size != pcache_saved) {
        std::vector<u8> data(size);
        // The cache can grow between the two calls. The driver then returns VK_INCOMPLETE, nothing
        // is written and pcache_saved stays as it was, so the next save tries again.
        if (vkGetPipelineCacheData(g_vk.dev, g_vk.pcache, &size, data.data()) == VK_SUCCESS &&
            shader_cache_write(PCACHE_PATH, data.data(), size)) {
            char tag[512];
            pipeline_cache_tag(tag);
            if (!shader_cache_tag_ok(PCACHE_TAG_PATH, tag)) shader_cache_tag_write(PCACHE_TAG_PATH, tag);
            pcache_saved = size;
            rt_log(LOG_AREA "pipeline cache: saved %zu bytes\n", size);
        }
    }
    PbCounters now = pb_counters();
    if (pb_enabled() && memcmp(&now, &g_pb_reported, sizeof now) != 0) {
        g_pb_reported = now;
        rt_log(LOG_AREA "pipeline binaries: %d pipelines from stored binaries, %d compiled and stored, %d failed\n",
               now.loaded, now.saved, now.failed);
    }
}

// Thread body: a save after each full period, until told to stop. It leaves without a last save.
void pipeline_cache_saver() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(g_saver_lock);
            // True means the stop flag is set, false that the period ran out. The lock is released
            // before saving, so a quit request can set the flag during a slow save.
            if (g_saver_cond.wait_for(lock, std::chrono::seconds(SAVER_PERIOD_S), [] { return g_saver_stop; }))
                return;
        }
        if (rq_stopping()) return;
        vk_pipeline_cache_save();
    }
}

void pipeline_cache_saver_start() {
    std::lock_guard<std::mutex> lock(g_saver_lock);
    // Starting twice is harmless, and after a quit the flag stays set, so the thread cannot be
    // started again.
    if (!g_saver.joinable() && !g_saver_stop) g_saver = std::thread(pipeline_cache_saver);
}

void pipeline_cache_saver_quit() {
    {
        std::lock_guard<std::mutex> lock(g_saver_lock);
        // Set under the lock so that the saver cannot miss the wake-up between testing the flag
        // and going to sleep.
        g_saver_stop = true;
    }
    g_saver_cond.notify_all();
    // Joined without holding g_saver_lock, which the thread needs to wake up. A save in progress
    // is waited for.
    if (g_saver.joinable()) g_saver.join();
}

void pipes_quit() {
    pipe_workers_quit();
    pipeline_cache_saver_quit();
    shader_seen_quit();
}
