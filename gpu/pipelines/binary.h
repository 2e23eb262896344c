// Pipeline binaries (VK_KHR_pipeline_binary) stored by the program itself under
// "cache/vk_binaries", one file per pipeline key.
#pragma once
#include <vulkan/vulkan.h>

#include <vector>

#include "plat/types.h"

VK_DEFINE_NON_DISPATCHABLE_HANDLE(VkPipelineBinaryKHR)

struct PbKey {
    VkStructureType sType;
    void* pNext;
    u32 keySize;
    u8 key[32];
};
struct PbData {
    size_t dataSize;
    void* pData;
};
struct PbKeysAndData {
    u32 binaryCount;
    const PbKey* pPipelineBinaryKeys;
    const PbData* pPipelineBinaryData;
};
struct PbPipelineCreateInfo {
    VkStructureType sType;
    void* pNext;
};
struct PbCreateInfo {
    VkStructureType sType;
    const void* pNext;
    const PbKeysAndData* pKeysAndDataInfo;
    VkPipeline pipeline;
    const PbPipelineCreateInfo* pPipelineCreateInfo;
};
struct PbHandlesInfo {
    VkStructureType sType;
    const void* pNext;
    u32 pipelineBinaryCount;
    VkPipelineBinaryKHR* pPipelineBinaries;
};
struct PbInfo {
    VkStructureType sType;
    const void* pNext;
    u32 binaryCount;
    const VkPipelineBinaryKHR* pPipelineBinaries;
};
struct PbDataInfo {
    VkStructureType sType;
    void* pNext;
    VkPipelineBinaryKHR pipelineBinary;
};
struct PbReleaseInfo {
    VkStructureType sType;
    void* pNext;
    VkPipeline pipeline;
};
struct PbFlags2Info {
    VkStructureType sType;
    const void* pNext;
    u64 flags;
};

// The driver calls of the binary path; the device set-up fills it from the device, tests with fakes.
struct PbDriver {
    VkResult (*get_key)(VkDevice, const PbPipelineCreateInfo*, PbKey*);
    VkResult (*create_binaries)(VkDevice, const PbCreateInfo*, const VkAllocationCallbacks*, PbHandlesInfo*);
    void (*destroy_binary)(VkDevice, VkPipelineBinaryKHR, const VkAllocationCallbacks*);
    VkResult (*get_data)(VkDevice, const PbDataInfo*, PbKey*, size_t*, void*);
    VkResult (*release_captured)(VkDevice, const PbReleaseInfo*, const VkAllocationCallbacks*);
    // Pipeline creation and destruction; vkCreate*Pipelines and vkDestroyPipeline by default.
    VkResult (*create_graphics)(VkDevice, VkPipelineCache, u32, const VkGraphicsPipelineCreateInfo*,
                                const VkAllocationCallbacks*, VkPipeline*);
    VkResult (*create_compute)(VkDevice, VkPipelineCache, u32, const VkComputePipelineCreateInfo*,
                               const VkAllocationCallbacks*, VkPipeline*);
};

// Turns the binary path on with these calls (null turns it off). The device set-up calls it with
// the device's entry points once it chose pipeline binaries.
void pb_enable(const PbDriver* driver);
// Fills a driver table from the device's entry points; false when any is missing.
bool pb_driver_from_device(VkDevice dev, PbDriver* out);
bool pb_enabled();
// The binary path for one create info (exactly one of graphics and compute is non-null).
VkResult pb_make(const VkGraphicsPipelineCreateInfo* gci, const VkComputePipelineCreateInfo* cci,
                 VkPipeline* out);

// The stored file form: {"YQPB", key size, key, count, entries}. Parsing checks every field
// against the current key; false for any damaged or foreign file.
struct PbEntry {
    PbKey key;
    std::vector<u8> data;
};
bool pb_file_parse(const u8* bytes, size_t size, const PbKey& want, std::vector<PbEntry>* out);
std::vector<u8> pb_file_build(const PbKey& key, const std::vector<PbEntry>& entries);

struct PbCounters {
    int loaded, saved, failed;
};
PbCounters pb_counters();
