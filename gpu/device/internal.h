// State shared by the device start-up and the event loop of the same module.
#pragma once
#include <vulkan/vulkan.h>

#include "plat/types.h"

struct SDL_Window;

extern SDL_Window* g_dev_window;
extern u8 g_dev_validating;
extern VkDebugUtilsMessengerEXT g_dev_messenger;

// The exit handler, registered by ui_window_init with the real exit status.
void quick_exit_handler(int status, void* arg);
// validation_exit with the status the process ends with.
[[noreturn]] void validation_exit_code(int status);

// The headers in use predate these extensions: their records, as the registry defines them.
constexpr VkStructureType VK_STYPE_MAINTENANCE_5_FEATURES = (VkStructureType)1000470000;
constexpr VkStructureType VK_STYPE_PIPELINE_BINARY_FEATURES = (VkStructureType)1000483000;
constexpr VkStructureType VK_STYPE_PIPELINE_BINARY_KEY = (VkStructureType)1000483003;
constexpr VkStructureType VK_STYPE_PIPELINE_BINARY_PROPERTIES = (VkStructureType)1000483004;

struct VkMaintenance5Features {
    VkStructureType sType;
    void* pNext;
    VkBool32 maintenance5;
};
struct VkPipelineBinaryFeatures {
    VkStructureType sType;
    void* pNext;
    VkBool32 pipelineBinaries;
};
struct VkPipelineBinaryProperties {
    VkStructureType sType;
    void* pNext;
    VkBool32 internalCache, internalCacheControl, prefersInternalCache, precompiledInternalCache,
        compressedData;
};
struct VkPipelineBinaryKey {
    VkStructureType sType;
    void* pNext;
    u32 keySize;
    u8 key[32];
};
using PfnGetPipelineKey = VkResult(VKAPI_PTR*)(VkDevice, const void* create_info,
                                                VkPipelineBinaryKey* key);
