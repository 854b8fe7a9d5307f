// Device-independent decisions of image creation.
#include "wavelet/image_plan.h"

namespace Vulkan {

  ImageQueues image_queues(std::uint32_t misc, bool has_contents) {
    ImageQueues q {misc & IMAGE_MISC_CONCURRENT_QUEUE_MASK, false};
    if (!q.queue_misc) {
      q.graphics_transition = true;
      if (has_contents) {
        q.queue_misc = IMAGE_MISC_CONCURRENT_QUEUE_GRAPHICS_BIT | IMAGE_MISC_CONCURRENT_QUEUE_ASYNC_COMPUTE_BIT |
                       IMAGE_MISC_CONCURRENT_QUEUE_ASYNC_TRANSFER_BIT;
      }
    }
    else if (has_contents) {
      q.queue_misc |= IMAGE_MISC_CONCURRENT_QUEUE_ASYNC_TRANSFER_BIT;
      if (misc & IMAGE_MISC_GENERATE_MIPS_BIT) {
        q.queue_misc |= IMAGE_MISC_CONCURRENT_QUEUE_GRAPHICS_BIT;
      }
    }
    return q;
  }

  bool linear_image_shape_refused(bool has_contents, std::uint32_t levels, std::uint32_t layers, VkImageType type, VkSampleCountFlagBits samples) {
    return has_contents || levels > 1 || layers > 1 || type != VK_IMAGE_TYPE_2D || samples > VK_SAMPLE_COUNT_1_BIT;
  }

  VkFormatFeatureFlags2 required_format_features(VkImageUsageFlags usage, std::uint32_t misc) {
    VkFormatFeatureFlags2 f = 0;
    if (usage & VK_IMAGE_USAGE_SAMPLED_BIT) f |= VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_BIT;
    if (usage & VK_IMAGE_USAGE_STORAGE_BIT) f |= VK_FORMAT_FEATURE_2_STORAGE_IMAGE_BIT;
    if (usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) f |= VK_FORMAT_FEATURE_2_COLOR_ATTACHMENT_BIT;
    if (usage & VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT) f |= VK_FORMAT_FEATURE_2_DEPTH_STENCIL_ATTACHMENT_BIT;
    if (misc & IMAGE_MISC_VERIFY_FORMAT_FEATURE_SAMPLED_LINEAR_FILTER_BIT) f |= VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
    return f;
  }

  MemoryTypeFlags image_memory_type_flags(ImageDomain domain, VkImageUsageFlags usage) {
    if (usage & IMAGE_USAGE_HOST_TRANSFER) {
      return {0, 0};
    }
    switch (domain) {
      case ImageDomain::Physical:
      case ImageDomain::LinearDevice:
        return {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0};
      case ImageDomain::Transient:
        return {VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT};
      case ImageDomain::LinearHostCached:
        return {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT};
      case ImageDomain::LinearHost:
        return {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 0};
    }
    return {0, 0};
  }

  bool image_wants_dedicated(std::uint32_t misc, const DedicatedRule &rule) {
    if (misc & IMAGE_MISC_FORCE_NO_DEDICATED_BIT) {
      return false;
    }
    return rule.driver_requires || rule.driver_prefers || rule.external ||
           (rule.size >= LARGE_IMAGE_DEDICATED_SIZE && rule.prefer_dedicated_for_large_images);
  }

  std::string image_memory_refusal(std::uint32_t misc, bool disjoint, std::uint32_t alias_count, bool linear_tiling) {
    const bool external = misc & IMAGE_MISC_EXTERNAL_MEMORY_BIT;
    if (disjoint && alias_count == 0) {
      return "Must use memory aliases when creating a DISJOINT planar image.";
    }
    if (external && alias_count > 0) {
      return "Cannot use external and memory aliases at the same time.";
    }
    if (external && linear_tiling) {
      return "Cannot use linear tiling with external memory.";
    }
    if (external && (misc & IMAGE_MISC_FORCE_NO_DEDICATED_BIT)) {
      return "Cannot use ForceNoDedicated with external memory.";
    }
    return {};
  }

  bool host_copy_worth_asking(const HostCopyChoice &c) {
    return c.device_enabled && c.host_contents &&
           (c.device_type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU || c.device_type == VK_PHYSICAL_DEVICE_TYPE_CPU);
  }

  bool host_copy_chosen(const HostCopyChoice &c) {
    return host_copy_worth_asking(c) && c.query_succeeded && c.optimal_device_access;
  }

  VkImageUsageFlags image_usage_for_contents(VkImageUsageFlags usage, bool has_contents, bool host_copy, std::uint32_t misc) {
    const bool mips = misc & IMAGE_MISC_GENERATE_MIPS_BIT;
    constexpr VkImageUsageFlags transfers = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (host_copy) {
      return usage | IMAGE_USAGE_HOST_TRANSFER | (mips ? transfers : 0);
    }
    if (has_contents && !((usage & IMAGE_USAGE_HOST_TRANSFER) && !mips)) {
      return usage | transfers;
    }
    return usage;
  }

}  // namespace Vulkan
