// Format facts the image code needs: aspects, texel block footprints and
// sizes, plane counts and the unorm/srgb pairs of mutable-sRGB images.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace Vulkan {

  VkImageAspectFlags format_to_aspect_mask(VkFormat format);

  // Block width and height in texels (1×1 for uncompressed formats).
  void format_block_dim(VkFormat format, std::uint32_t &width, std::uint32_t &height);

  // Bytes per texel block of the plane or aspect named; 0 when the format
  // has no entry (such formats cannot take initial contents).
  std::uint32_t format_block_size(VkFormat format, VkImageAspectFlags aspect);

  // 1, 2 or 3.
  unsigned format_plane_count(VkFormat format);

  // {unorm, srgb} views of a MutableSrgb image, when the format has a pair.
  std::optional<std::pair<VkFormat, VkFormat>> mutable_srgb_pair(VkFormat format);

  // floor(log2(max(w, h, d))) + 1; 0 for an all-zero extent.
  std::uint32_t full_mip_chain(std::uint32_t width, std::uint32_t height, std::uint32_t depth);

}  // namespace Vulkan
