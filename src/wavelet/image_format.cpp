// Format facts of the image code.
#include "wavelet/image_format.h"

#include <algorithm>
#include <bit>

namespace Vulkan {

  namespace {

    constexpr std::uint32_t ycbcr_base = 1000156000;
    constexpr std::uint32_t astc_hdr_base = 1000066000;

    // Core formats 0..184; B8G8R8 (30..36) deliberately have no entry.
    constexpr std::uint8_t core_block_size(std::uint32_t f) {
      if (f == 0) return 0;
      if (f == 1) return 1;
      if (f <= 8) return 2;
      if (f <= 15) return 1;
      if (f <= 22) return 2;
      if (f <= 29) return 3;
      if (f <= 36) return 0;
      if (f <= 69) return 4;
      if (f <= 76) return 2;
      if (f <= 83) return 4;
      if (f <= 90) return 6;
      if (f <= 97) return 8;
      if (f <= 100) return 4;
      if (f <= 103) return 8;
      if (f <= 106) return 12;
      if (f <= 109) return 16;
      if (f <= 112) return 8;
      if (f <= 115) return 16;
      if (f <= 118) return 24;
      if (f <= 121) return 32;
      if (f <= 123) return 4;
      if (f == 124) return 2;
      if (f <= 126) return 4;
      if (f == 127) return 1;
      if (f <= 130) return 0;  // depth-stencil: by aspect, below
      if (f <= 134) return 8;  // BC1
      if (f <= 138) return 16;  // BC2, BC3
      if (f <= 140) return 8;  // BC4
      if (f <= 146) return 16;  // BC5..BC7
      if (f <= 150) return 8;  // ETC2 RGB8, RGB8A1
      if (f <= 152) return 16;  // ETC2 RGBA8
      if (f <= 154) return 8;  // EAC R11
      if (f <= 184) return 16;  // EAC R11G11, ASTC
      return 0;
    }

    // Bytes per texel of one plane of a multi-planar format, by n = format - base.
    std::uint32_t ycbcr_plane_size(std::uint32_t n, unsigned plane) {
      const unsigned planes = format_plane_count(static_cast<VkFormat>(ycbcr_base + n));
      if (n <= 6) {
        if (planes == 1) return 4;
        return (planes == 2 && plane == 1) ? 2 : 1;
      }
      if (n <= 26) {
        const std::uint32_t k = (n - 7) % 10;  // R10X6 and R12X4 families
        if (k == 0) return 2;
        if (k == 1) return 4;
        if (k <= 4) return 8;
        return (planes == 2 && plane == 1) ? 4 : 2;
      }
      if (n <= 33) {
        if (planes == 1) return 8;
        return (planes == 2 && plane == 1) ? 4 : 2;
      }
      return 0;
    }

  }  // namespace

  VkImageAspectFlags format_to_aspect_mask(VkFormat format) {
    const auto f = static_cast<std::uint32_t>(format);
    if (f == 0) return 0;
    if (f >= 124 && f <= 126) return VK_IMAGE_ASPECT_DEPTH_BIT;
    if (f == 127) return VK_IMAGE_ASPECT_STENCIL_BIT;
    if (f >= 128 && f <= 130) return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    return VK_IMAGE_ASPECT_COLOR_BIT;
  }

  void format_block_dim(VkFormat format, std::uint32_t &width, std::uint32_t &height) {
    static constexpr std::uint8_t astc_dims[14][2] = {
      {4, 4}, {5, 4}, {5, 5}, {6, 5}, {6, 6}, {8, 5}, {8, 6}, {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};
    const auto f = static_cast<std::uint32_t>(format);
    width = height = 1;
    if (f >= 131 && f <= 156) {
      width = height = 4;
    }
    else if (f >= 157 && f <= 184) {
      width = astc_dims[(f - 157) / 2][0];
      height = astc_dims[(f - 157) / 2][1];
    }
    else if (f >= astc_hdr_base && f <= astc_hdr_base + 13) {
      width = astc_dims[f - astc_hdr_base][0];
      height = astc_dims[f - astc_hdr_base][1];
    }
  }

  std::uint32_t format_block_size(VkFormat format, VkImageAspectFlags aspect) {
    const auto f = static_cast<std::uint32_t>(format);
    if (f >= 128 && f <= 130) {
      static constexpr std::uint8_t depth_size[3] = {2, 4, 4};
      return aspect == VK_IMAGE_ASPECT_DEPTH_BIT ? depth_size[f - 128] : 1;
    }
    if (f <= 184) {
      return core_block_size(f);
    }
    if (f >= astc_hdr_base && f <= astc_hdr_base + 13) {
      return 16;
    }
    if (f >= ycbcr_base && f <= ycbcr_base + 33) {
      unsigned plane = 0;
      if (aspect == VK_IMAGE_ASPECT_PLANE_1_BIT) plane = 1;
      if (aspect == VK_IMAGE_ASPECT_PLANE_2_BIT) plane = 2;
      return ycbcr_plane_size(f - ycbcr_base, plane);
    }
    if (f == VK_FORMAT_A4R4G4B4_UNORM_PACK16 || f == VK_FORMAT_A4B4G4R4_UNORM_PACK16) {
      return 2;
    }
    return 0;
  }

  unsigned format_plane_count(VkFormat format) {
    const auto f = static_cast<std::uint32_t>(format);
    if (f < ycbcr_base + 2 || f > ycbcr_base + 33) {
      return 1;
    }
    switch (f - (ycbcr_base + 2)) {
      case 0: case 2: case 4: case 10: case 12: case 14: case 20: case 22: case 24: case 27: case 29: case 31:
        return 3;
      case 1: case 3: case 11: case 13: case 21: case 23: case 28: case 30:
        return 2;
      default:
        return 1;
    }
  }

  std::optional<std::pair<VkFormat, VkFormat>> mutable_srgb_pair(VkFormat format) {
    switch (format) {
      case VK_FORMAT_R8G8B8A8_UNORM:
      case VK_FORMAT_R8G8B8A8_SRGB:
        return std::pair {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SRGB};
      case VK_FORMAT_B8G8R8A8_UNORM:
      case VK_FORMAT_B8G8R8A8_SRGB:
        return std::pair {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB};
      case VK_FORMAT_A8B8G8R8_UNORM_PACK32:
      case VK_FORMAT_A8B8G8R8_SRGB_PACK32:
        return std::pair {VK_FORMAT_A8B8G8R8_UNORM_PACK32, VK_FORMAT_A8B8G8R8_SRGB_PACK32};
      default:
        return std::nullopt;
    }
  }

  std::uint32_t full_mip_chain(std::uint32_t width, std::uint32_t height, std::uint32_t depth) {
    const std::uint32_t largest = std::max({width, height, depth});
    return largest ? std::bit_width(largest) : 0;
  }

}  // namespace Vulkan
