// The decisions of image creation that need no device: image misc bits,
// the queue set and transition queue, the refusals of linear images, the
// format features a usage needs, memory type flags and the dedicated
// allocation rule, and whether default views are made.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>

namespace Vulkan {

  enum class ImageDomain : std::uint32_t {
    Physical = 0,
    Transient = 1,
    LinearHostCached = 2,
    LinearHost = 3,
    LinearDevice = 4,
  };

  enum ImageMiscFlagBits : std::uint32_t {
    IMAGE_MISC_GENERATE_MIPS_BIT = 0x1,
    IMAGE_MISC_FORCE_ARRAY_BIT = 0x2,
    IMAGE_MISC_MUTABLE_SRGB_BIT = 0x4,
    IMAGE_MISC_CONCURRENT_QUEUE_GRAPHICS_BIT = 0x8,
    IMAGE_MISC_CONCURRENT_QUEUE_ASYNC_COMPUTE_BIT = 0x10,
    IMAGE_MISC_CONCURRENT_QUEUE_ASYNC_TRANSFER_BIT = 0x40,
    IMAGE_MISC_CONCURRENT_QUEUE_VIDEO_DECODE_BIT = 0x80,
    IMAGE_MISC_VERIFY_FORMAT_FEATURE_SAMPLED_LINEAR_FILTER_BIT = 0x100,
    IMAGE_MISC_LINEAR_IMAGE_IGNORE_DEVICE_LOCAL_BIT = 0x200,
    IMAGE_MISC_FORCE_NO_DEDICATED_BIT = 0x400,
    IMAGE_MISC_NO_DEFAULT_VIEWS_BIT = 0x800,
    IMAGE_MISC_EXTERNAL_MEMORY_BIT = 0x1000,
    IMAGE_MISC_CONCURRENT_QUEUE_VIDEO_ENCODE_BIT = 0x2000,
    IMAGE_MISC_CREATE_PER_MIP_LEVEL_VIEWS_BIT = 0x4000,
  };

  constexpr std::uint32_t IMAGE_MISC_CONCURRENT_QUEUE_MASK = 0x8 | 0x10 | 0x40 | 0x80 | 0x2000;
  constexpr VkImageUsageFlags IMAGE_USAGE_HOST_TRANSFER = 0x400000;
  constexpr VkImageUsageFlags IMAGE_USAGE_VIEW_MASK = 0xFCBC;
  // Images of this size or more take dedicated memory when the device prefers it.
  constexpr VkDeviceSize LARGE_IMAGE_DEDICATED_SIZE = 0x200000;

  // Step 4 of creation: the concurrent queue set Q, and whether graphics is
  // the queue of the initial transition.
  struct ImageQueues {
    std::uint32_t queue_misc;
    bool graphics_transition;
  };
  ImageQueues image_queues(std::uint32_t misc, bool has_contents);

  // Linear images refuse contents and anything beyond one 2D level, layer
  // and sample (no message).
  bool linear_image_shape_refused(bool has_contents, std::uint32_t levels, std::uint32_t layers, VkImageType type, VkSampleCountFlagBits samples);

  // Features the usage and misc need of the format, in the 64-bit form.
  VkFormatFeatureFlags2 required_format_features(VkImageUsageFlags usage, std::uint32_t misc);

  struct MemoryTypeFlags {
    VkMemoryPropertyFlags required;
    VkMemoryPropertyFlags fallback;
  };
  MemoryTypeFlags image_memory_type_flags(ImageDomain domain, VkImageUsageFlags usage);

  struct DedicatedRule {
    bool driver_requires = false;
    bool driver_prefers = false;
    bool external = false;
    VkDeviceSize size = 0;
    bool prefer_dedicated_for_large_images = false;
  };
  bool image_wants_dedicated(std::uint32_t misc, const DedicatedRule &rule);

  // Combinations that image memory refuses before anything is allocated;
  // empty when none. ForceNoDedicated with ExternalMemory would sub-allocate
  // memory that ignores the handle, so it is refused.
  std::string image_memory_refusal(std::uint32_t misc, bool disjoint, std::uint32_t alias_count, bool linear_tiling);

  // Whether contents are written from host memory with host image copy:
  // the device has it enabled, the contents come from a host pointer with
  // a size, the GPU shares the host's memory (integrated or CPU), and the
  // driver, asked about the image with host-transfer usage, answers and
  // reports optimal device access for it.
  struct HostCopyChoice {
    bool device_enabled = false;
    bool host_contents = false;
    VkPhysicalDeviceType device_type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
    bool query_succeeded = false;
    bool optimal_device_access = false;
  };
  // The conditions that need no query; only then is the driver asked.
  bool host_copy_worth_asking(const HostCopyChoice &c);
  bool host_copy_chosen(const HostCopyChoice &c);

  // The usage an image with contents gets: host transfer with host image
  // copy (plus transfers to blit mips), else transfers, which a caller's
  // own host-transfer usage without mips does not need.
  VkImageUsageFlags image_usage_for_contents(VkImageUsageFlags usage, bool has_contents, bool host_copy, std::uint32_t misc);

  inline bool image_wants_default_views(VkImageUsageFlags usage, std::uint32_t misc) {
    return (usage & IMAGE_USAGE_VIEW_MASK) && !(misc & IMAGE_MISC_NO_DEFAULT_VIEWS_BIT);
  }

}  // namespace Vulkan
