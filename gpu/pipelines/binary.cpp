// Pipelines created from binaries stored by the program, or compiled and captured into them.
#include "gpu/pipelines/binary.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/pipelines/pipes.h"
#include "plat/plat.h"

// pb_make asks the driver for a pipeline's key, turns it into a file name and tries the binaries
// stored there. If that gives no pipeline, it compiles with data capture on, and capture writes
// the file that the next request with the same key will find. Files that cannot be read, parsed or
// used are deleted on the way, so they are replaced rather than tried again. Trouble with the
// store falls back to compiling and is not itself returned as an error. The driver table g_pb is
// shared by all of this and must be installed through pb_enable first.
#define LOG_AREA "[vk] "

namespace {

// The registry's numbers for VK_KHR_pipeline_binary and VK_KHR_maintenance5, newer than the headers.
constexpr VkStructureType STYPE_PB_CREATE_INFO = (VkStructureType)1000483001;
constexpr VkStructureType STYPE_PB_INFO = (VkStructureType)1000483002;
constexpr VkStructureType STYPE_PB_KEY = (VkStructureType)1000483003;
constexpr VkStructureType STYPE_PB_RELEASE = (VkStructureType)1000483005;
constexpr VkStructureType STYPE_PB_DATA_INFO = (VkStructureType)1000483006;
constexpr VkStructureType STYPE_PIPELINE_CREATE_INFO = (VkStructureType)1000483007;
constexpr VkStructureType STYPE_PB_HANDLES = (VkStructureType)1000483009;
constexpr VkStructureType STYPE_FLAGS2 = (VkStructureType)1000470005;
// Bit 31 of the 64-bit flags, which travel in a chained PbFlags2Info instead of the create info's
// own flags field.
constexpr u64 PIPELINE_CREATE_2_CAPTURE_DATA = 0x80000000ull;

// These bound the fixed arrays in from_file and capture, so both the parser and capture reject
// larger counts.
constexpr u32 PB_MAX_KEY = 32, PB_MAX_BINARIES = 8;
constexpr const char* PB_DIR = "cache/vk_binaries";

bool g_pb_on;
PbDriver g_pb;
// Atomic, so threads creating pipelines at once can count without a lock. g_logged is shared by
// both failure messages and limits them to five together.
std::atomic<int> g_loaded, g_saved, g_failed, g_logged;

template <typename T>
bool take(const u8* b, size_t size, size_t* at, T* out) {
    // Compares with the bytes left instead of adding to the position, so the test cannot wrap. On
    // failure the position stays where it was.
    if (*at > size || size - *at < sizeof(T)) return false;
    memcpy(out, b + *at, sizeof(T));
    *at += sizeof(T);
    return true;
}

void put(std::vector<u8>& v, const void* p, size_t n) { v.insert(v.end(), (const u8*)p, (const u8*)p + n); }

// Two hex digits per key byte: the key bytes 0x0a 0xff give cache/vk_binaries/0aff.bin.
std::string pb_path(const PbKey& key) {
    std::string s = std::string(PB_DIR) + "/";
    static const char digits[] = "0123456789abcdef";
    for (u32 i = 0; i < key.keySize; i++) s += digits[key.key[i] >> 4], s += digits[key.key[i] & 15];
    return s + ".bin";
}

// Exactly one of g and c is expected; a null g selects compute.
VkResult create_plain(const VkGraphicsPipelineCreateInfo* g, const VkComputePipelineCreateInfo* c,
                      VkPipelineCache cache, VkPipeline* out) {
    PlatLeakUnchecked driver_held;
    return g ? g_pb.create_graphics(g_vk.dev, cache, 1, g, nullptr, out)
             : g_pb.create_compute(g_vk.dev, cache, 1, c, nullptr, out);
}

// Creates with `front` chained ahead of the create info's own chain, without a pipeline cache.
VkResult create_chained(const VkGraphicsPipelineCreateInfo* g, const VkComputePipelineCreateInfo* c,
                        VkBaseInStructure* front, VkPipeline* out) {
    // Works on a shallow copy, so the caller's create info keeps its own chain. No cache is passed
    // because the extension forbids one both with supplied binaries and with data capture.
    if (g) {
        VkGraphicsPipelineCreateInfo ci = *g;
        front->pNext = (const VkBaseInStructure*)ci.pNext;
        ci.pNext = front;
        return create_plain(&ci, nullptr, VK_NULL_HANDLE, out);
    }
    VkComputePipelineCreateInfo ci = *c;
    front->pNext = (const VkBaseInStructure*)ci.pNext;
    ci.pNext = front;
    return create_plain(nullptr, &ci, VK_NULL_HANDLE, out);
}

// Pipeline from stored binaries; false (file deleted) when anything refuses them.
bool from_file(const char* path, const std::vector<PbEntry>& entries, const VkGraphicsPipelineCreateInfo* g,
               const VkComputePipelineCreateInfo* c, VkPipeline* out) {
    // Entries come from pb_file_parse, which lets through at most PB_MAX_BINARIES. The data
    // pointers below refer to the entries' own vectors, which must stay alive until the binaries
    // are created.
    PbKey keys[PB_MAX_BINARIES];
    PbData datas[PB_MAX_BINARIES];
    for (size_t i = 0; i < entries.size(); i++) {
        keys[i] = entries[i].key;
        datas[i] = {entries[i].data.size(), (void*)entries[i].data.data()};
    }
    PbKeysAndData kd{(u32)entries.size(), keys, datas};
    PbCreateInfo ci{STYPE_PB_CREATE_INFO, nullptr, &kd, VK_NULL_HANDLE, nullptr};
    VkPipelineBinaryKHR bins[PB_MAX_BINARIES] = {};
    PbHandlesInfo hi{STYPE_PB_HANDLES, nullptr, (u32)entries.size(), bins};
    if (g_pb.create_binaries(g_vk.dev, &ci, nullptr, &hi) != VK_SUCCESS) {
        unlink(path);
        return false;
    }
    PbInfo info{STYPE_PB_INFO, nullptr, hi.pipelineBinaryCount, bins};
    VkResult r = create_chained(g, c, (VkBaseInStructure*)&info, out);
    // The binaries are needed only while the pipeline is created, so they go whether or not that
    // succeeded.
    for (u32 i = 0; i < hi.pipelineBinaryCount; i++) g_pb.destroy_binary(g_vk.dev, bins[i], nullptr);
    if (r == VK_SUCCESS) {
        g_loaded++;
        return true;
    }
    g_failed++;
    if (g_logged.fetch_add(1) < 5)
        rt_log(LOG_AREA "pipeline binaries: creating from stored ones failed (%d); compiling\n", (int)r);
    unlink(path);
    return false;
}

// Reads every binary of a freshly compiled pipeline and writes its file; false on any failure.
bool capture(VkPipeline pipe, const PbKey& key, const char* path, u32* count_out) {
    // Called twice, as usual in Vulkan: with no handle array the driver reports only the count,
    // then it fills the array.
    PbCreateInfo ci{STYPE_PB_CREATE_INFO, nullptr, nullptr, pipe, nullptr};
    PbHandlesInfo hi{STYPE_PB_HANDLES, nullptr, 0, nullptr};
    *count_out = 0;
    if (g_pb.create_binaries(g_vk.dev, &ci, nullptr, &hi) != VK_SUCCESS) return false;
    *count_out = hi.pipelineBinaryCount;
    // The count is already handed out here, so the caller's log line shows a number that was out
    // of range.
    if (hi.pipelineBinaryCount < 1 || hi.pipelineBinaryCount > PB_MAX_BINARIES) return false;
    VkPipelineBinaryKHR bins[PB_MAX_BINARIES] = {};
    hi.pPipelineBinaries = bins;
    bool ok = g_pb.create_binaries(g_vk.dev, &ci, nullptr, &hi) == VK_SUCCESS;
    std::vector<PbEntry> entries;
    for (u32 i = 0; ok && i < hi.pipelineBinaryCount; i++) {
        PbDataInfo di{STYPE_PB_DATA_INFO, nullptr, bins[i]};
        PbEntry e{};
        e.key.sType = STYPE_PB_KEY;
        size_t size = 0;
        // The first call returns the key and the size, the second fills a buffer of that size. A
        // different size the second time fails the capture, so no partly filled entry is written.
        ok = g_pb.get_data(g_vk.dev, &di, &e.key, &size, nullptr) == VK_SUCCESS && size > 0 &&
             e.key.keySize <= PB_MAX_KEY;
        if (!ok) break;
        e.data.resize(size);
        size_t again = size;
        ok = g_pb.get_data(g_vk.dev, &di, &e.key, &again, e.data.data()) == VK_SUCCESS && again == size;
        entries.push_back(std::move(e));
    }
    // Runs after failures too; the array starts zeroed, so handles that were never filled in are
    // skipped.
    for (u32 i = 0; i < hi.pipelineBinaryCount; i++)
        if (bins[i]) g_pb.destroy_binary(g_vk.dev, bins[i], nullptr);
    if (!ok) return false;
    std::vector<u8> file = pb_file_build(key, entries);
    // A failed write still returns true: the binaries were read, and only the saved count stays
    // the same.
    if (shader_cache_write(path, file.data(), file.size())) g_saved++;
    return true;
}

}  // namespace

// Null switches the feature off but leaves the last table in place. A table may leave the two
// create functions empty, as pb_driver_from_device does, and then gets the core Vulkan ones.
void pb_enable(const PbDriver* driver) {
    g_pb_on = driver != nullptr;
    if (driver) g_pb = *driver;
    if (g_pb_on && !g_pb.create_graphics) g_pb.create_graphics = vkCreateGraphicsPipelines;
    if (g_pb_on && !g_pb.create_compute) g_pb.create_compute = vkCreateComputePipelines;
}

bool pb_enabled() { return g_pb_on; }

bool pb_driver_from_device(VkDevice dev, PbDriver* d) {
    *d = PbDriver{};
    d->get_key = (decltype(d->get_key))vkGetDeviceProcAddr(dev, "vkGetPipelineKeyKHR");
    d->create_binaries = (decltype(d->create_binaries))vkGetDeviceProcAddr(dev, "vkCreatePipelineBinariesKHR");
    d->destroy_binary = (decltype(d->destroy_binary))vkGetDeviceProcAddr(dev, "vkDestroyPipelineBinaryKHR");
    d->get_data = (decltype(d->get_data))vkGetDeviceProcAddr(dev, "vkGetPipelineBinaryDataKHR");
    d->release_captured =
        (decltype(d->release_captured))vkGetDeviceProcAddr(dev, "vkReleaseCapturedPipelineDataKHR");
    // A command the device does not offer comes back null, so one missing function makes the whole
    // table unusable.
    return d->get_key && d->create_binaries && d->destroy_binary && d->get_data && d->release_captured;
}

PbCounters pb_counters() { return {g_loaded.load(), g_saved.load(), g_failed.load()}; }

// Accepts only a file whose header carries the wanted key, whatever its name says. Each length is
// checked against the bytes left before it is used. After false, out may hold the entries read so
// far and must not be used.
bool pb_file_parse(const u8* b, size_t size, const PbKey& want, std::vector<PbEntry>* out) {
    out->clear();
    if (size < 17 || memcmp(b, "YQPB", 4) != 0) return false;
    size_t at = 4;
    u32 n = 0, count = 0;
    if (!take(b, size, &at, &n) || n > PB_MAX_KEY || n != want.keySize || size - at < n ||
        memcmp(b + at, want.key, n) != 0)
        return false;
    at += n;
    if (!take(b, size, &at, &count) || count < 1 || count > PB_MAX_BINARIES) return false;
    for (u32 i = 0; i < count; i++) {
        PbEntry e{};
        e.key.sType = STYPE_PB_KEY;
        u64 d = 0;
        if (!take(b, size, &at, &e.key.keySize) || e.key.keySize > PB_MAX_KEY || size - at < e.key.keySize)
            return false;
        memcpy(e.key.key, b + at, e.key.keySize);
        at += e.key.keySize;
        if (!take(b, size, &at, &d) || d < 1 || d > size - at) return false;
        e.data.assign(b + at, b + at + d);
        at += d;
        out->push_back(std::move(e));
    }
    return true;
}

// Layout: tag, key size, key, entry count, then for each entry its key size, key, 64-bit data
// length and data, with numbers in the machine's byte order. One entry of 1000 bytes with 32-byte
// keys gives 4+4+32+4+4+32+8+1000 = 1088 bytes.
std::vector<u8> pb_file_build(const PbKey& key, const std::vector<PbEntry>& entries) {
    std::vector<u8> v;
    put(v, "YQPB", 4);
    put(v, &key.keySize, 4);
    put(v, key.key, key.keySize);
    u32 count = (u32)entries.size();
    put(v, &count, 4);
    for (const PbEntry& e : entries) {
        put(v, &e.key.keySize, 4);
        put(v, e.key.key, e.key.keySize);
        u64 d = e.data.size();
        put(v, &d, 8);
        put(v, e.data.data(), e.data.size());
    }
    return v;
}

VkResult pb_make(const VkGraphicsPipelineCreateInfo* g, const VkComputePipelineCreateInfo* c, VkPipeline* out) {
    PbPipelineCreateInfo pci{STYPE_PIPELINE_CREATE_INFO, g ? (void*)g : (void*)c};
    PbKey key{};
    key.sType = STYPE_PB_KEY;
    // Without a usable key there is no file name, so the pipeline is made the ordinary way with
    // the shared cache.
    if (g_pb.get_key(g_vk.dev, &pci, &key) != VK_SUCCESS || key.keySize == 0 || key.keySize > PB_MAX_KEY)
        return create_plain(g, c, g_vk.pcache, out);
    std::string path = pb_path(key);
    std::vector<u8> bytes;
    if (shader_read_file(path.c_str(), &bytes)) {
        std::vector<PbEntry> entries;
        if (!pb_file_parse(bytes.data(), bytes.size(), key, &entries)) unlink(path.c_str());
        else if (from_file(path.c_str(), entries, g, c, out)) return VK_SUCCESS;
    } else if (access(path.c_str(), F_OK) == 0) {
        // The file exists but could not be read, so it is removed to make room for a fresh one.
        unlink(path.c_str());
    }
    const VkPipelineCreateFlags flags = g ? g->flags : c->flags;
    // Once this struct is chained, the driver ignores the create info's own flags, so they are
    // carried over: flags of 1 become 0x80000001.
    PbFlags2Info f2{STYPE_FLAGS2, nullptr, (u64)flags | PIPELINE_CREATE_2_CAPTURE_DATA};
    VkResult r = create_chained(g, c, (VkBaseInStructure*)&f2, out);
    if (r != VK_SUCCESS) return create_plain(g, c, g_vk.pcache, out);
    u32 count = 0;
    // A failed capture costs only the file; the pipeline itself is good and is still returned.
    if (!capture(*out, key, path.c_str(), &count)) {
        g_failed++;
        if (g_logged.fetch_add(1) < 5) rt_log(LOG_AREA "pipeline binaries: capture failed (%u binaries)\n", count);
    }
    // Must come after capture, which reads the data this frees. The pipeline stays usable.
    PbReleaseInfo rel{STYPE_PB_RELEASE, nullptr, *out};
    g_pb.release_captured(g_vk.dev, &rel, nullptr);
    return VK_SUCCESS;
}

void pb_clear_dir() {
    DIR* d = opendir(PB_DIR);
    if (!d) return;
    int removed = 0;
    while (dirent* e = readdir(d)) {
        size_t n = strlen(e->d_name);
        // Skips the directory entries "." and ".." and a bare ".bin"; "0aff.bin" has eight
        // characters and matches from the fifth.
        if (n <= 4 || strcmp(e->d_name + n - 4, ".bin") != 0) continue;
        std::string p = std::string(PB_DIR) + "/" + e->d_name;
        if (unlink(p.c_str()) == 0) removed++;
    }
    closedir(d);
    if (removed) rt_log(LOG_AREA "pipeline binaries: removed %d from another build / GPU / driver\n", removed);
}
