// Vulkan Memory Allocator 3.2 from the set-up's prefix: its implementation (compiled once, in the
// renderer's library) works against Debian 12's Vulkan headers, and an allocator on a real device
// (lavapipe on machines without a GPU) hands out mapped host-visible memory, under the validation
// layer when it is installed.
#include <vk_mem_alloc.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Gpu brings up an instance, a device and an allocator in its constructor and records the first
// step that fails as text, which the test checks before it allocates. The test then fills four
// mapped buffers with different bytes, reads them back once all are written, and compares the
// allocator's statistics before and after freeing them. Error messages that reach on_message are
// counted here and fail the running test.
int g_validation_errors = 0;

// ADD_FAILURE marks the test as failed without leaving the callback. Returning VK_FALSE lets the
// Vulkan call that raised the message carry on.
VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                          VkDebugUtilsMessageTypeFlagsEXT,
                                          const VkDebugUtilsMessengerCallbackDataEXT *data, void *) {
  if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
    g_validation_errors++;
    ADD_FAILURE() << "validation: " << data->pMessage;
  }
  return VK_FALSE;
}

// Asked beforehand because vkCreateInstance fails when an enabled layer is absent. The first
// enumeration only fetches the count that sizes the vector for the second.
bool has_layer(const char *name) {
  uint32_t n = 0;
  vkEnumerateInstanceLayerProperties(&n, nullptr);
  std::vector<VkLayerProperties> layers(n);
  vkEnumerateInstanceLayerProperties(&n, layers.data());
  for (const auto &l : layers)
    if (std::strcmp(l.layerName, name) == 0) return true;
  return false;
}

// Instance, device and allocator, torn down in order whatever the test's outcome.
struct Gpu {
  // Handles stay null until their step succeeds, which tells the destructor how far the
  // constructor got.
  VkInstance instance = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VmaAllocator allocator = VK_NULL_HANDLE;
  // Empty means that every step succeeded.
  std::string error;

  Gpu() {
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "zorvrecomp deps";
    app.apiVersion = VK_API_VERSION_1_3;
    const char *layer = "VK_LAYER_KHRONOS_validation";
    const char *ext = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
    const bool validate = has_layer(layer);
    VkDebugUtilsMessengerCreateInfoEXT dbg{};
    dbg.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    dbg.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    dbg.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
    dbg.pfnUserCallback = on_message;
    VkInstanceCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ici.pApplicationInfo = &app;
    if (validate) {
      ici.enabledLayerCount = 1;
      ici.ppEnabledLayerNames = &layer;
      ici.enabledExtensionCount = 1;
      ici.ppEnabledExtensionNames = &ext;
      ici.pNext = &dbg;  // messages of instance creation and of everything after it
    }
    if (vkCreateInstance(&ici, nullptr, &instance) != VK_SUCCESS) {
      error = "vkCreateInstance failed";
      return;
    }
    uint32_t n = 0;
    vkEnumeratePhysicalDevices(instance, &n, nullptr);
    std::vector<VkPhysicalDevice> devs(n);
    vkEnumeratePhysicalDevices(instance, &n, devs.data());
    for (VkPhysicalDevice d : devs) {
      VkPhysicalDeviceProperties p;
      vkGetPhysicalDeviceProperties(d, &p);
      // The allocator is created for Vulkan 1.3 below, so older devices cannot be used.
      if (p.apiVersion < VK_API_VERSION_1_3) continue;
      // Takes the first suitable device, but a CPU one replaces it: a GPU followed by lavapipe
      // gives lavapipe, while two GPUs give the first.
      if (!physical || p.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) physical = d;
    }
    if (!physical) {
      error = "no Vulkan 1.3 device (scripts/setup.sh installs Mesa's lavapipe)";
      return;
    }
    const float prio = 1.0f;
    VkDeviceQueueCreateInfo q{};
    q.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    // Any family will do, since the test submits no work and the queue is there only to create the
    // device.
    q.queueFamilyIndex = 0;
    q.queueCount = 1;
    q.pQueuePriorities = &prio;
    VkDeviceCreateInfo dci{};
    dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &q;
    if (vkCreateDevice(physical, &dci, nullptr, &device) != VK_SUCCESS) {
      error = "vkCreateDevice failed";
      return;
    }
    VmaAllocatorCreateInfo aci{};
    aci.vulkanApiVersion = VK_API_VERSION_1_3;
    aci.physicalDevice = physical;
    aci.device = device;
    aci.instance = instance;
    if (vmaCreateAllocator(&aci, &allocator) != VK_SUCCESS) error = "vmaCreateAllocator failed";
  }
  ~Gpu() {
    // Reverse order of creation: the allocator frees its memory through the device, and the device
    // must go before its instance.
    if (allocator) vmaDestroyAllocator(allocator);
    if (device) vkDestroyDevice(device, nullptr);
    if (instance) vkDestroyInstance(instance, nullptr);
  }
};

}  // namespace

TEST(DepsVma, AllocatesMappedHostVisibleBuffers) {
  Gpu gpu;
  ASSERT_TRUE(gpu.error.empty()) << gpu.error;

  VkBufferCreateInfo bci{};

  bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  // 1 << 20 is 1048576 bytes, or 1 MiB per buffer.
  bci.size = 1 << 20;
  bci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  VmaAllocationCreateInfo aci{};
  aci.usage = VMA_MEMORY_USAGE_AUTO;
  // With the AUTO usage, the host access flag makes the allocator choose memory the CPU can write,
  // and the mapped flag keeps pMappedData valid for the allocation's whole life.
  aci.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;

  struct Buf {
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation alloc = VK_NULL_HANDLE;
    VmaAllocationInfo info{};
  } bufs[4];
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(vmaCreateBuffer(gpu.allocator, &bci, &aci, &bufs[i].buffer, &bufs[i].alloc, &bufs[i].info),
              VK_SUCCESS);
    ASSERT_NE(bufs[i].info.pMappedData, nullptr);
    EXPECT_GE(bufs[i].info.size, bci.size);
    // Buffers 0 to 3 get the bytes 0x40 to 0x43, so a stray write from one into another would
    // show.
    std::memset(bufs[i].info.pMappedData, 0x40 + i, bci.size);
    // Needed where the memory is not host-coherent; on coherent memory it has no effect.
    EXPECT_EQ(vmaFlushAllocation(gpu.allocator, bufs[i].alloc, 0, VK_WHOLE_SIZE), VK_SUCCESS);
  }
  // Each buffer kept its own bytes: the allocations do not overlap.
  for (int i = 0; i < 4; i++) {
    const auto *p = static_cast<const unsigned char *>(bufs[i].info.pMappedData);
    EXPECT_EQ(p[0], 0x40 + i);
    // The last byte, at offset 1048575, shows that the mapping covers the full size.
    EXPECT_EQ(p[bci.size - 1], 0x40 + i);
  }

  VmaTotalStatistics stats;
  vmaCalculateStatistics(gpu.allocator, &stats);
  EXPECT_EQ(stats.total.statistics.allocationCount, 4u);
  // At least 4194304 bytes; alignment may make the allocations larger than the buffers.
  EXPECT_GE(stats.total.statistics.allocationBytes, 4 * bci.size);

  // Buffers are freed before gpu leaves scope, because the allocator must have no live allocations
  // when it is destroyed.
  for (auto &b : bufs) vmaDestroyBuffer(gpu.allocator, b.buffer, b.alloc);
  vmaCalculateStatistics(gpu.allocator, &stats);
  EXPECT_EQ(stats.total.statistics.allocationCount, 0u);
  EXPECT_EQ(g_validation_errors, 0);
}
