// Upload layouts of initial image contents and the mip generation order.
#include "wavelet/image_upload_layout.h"

#include <algorithm>
#include <cstring>

#include "wavelet/image_format.h"

namespace Vulkan {

  namespace {

    std::uint32_t upload_blocks_of(std::uint32_t texels, std::uint32_t block) {
      return (texels + block - 1) / block;
    }

  }  // namespace

  void UploadLayout::set_1d(VkFormat format, std::uint32_t width, std::uint32_t layers, std::uint32_t levels) {
    fill(VK_IMAGE_TYPE_1D, format, width, 1, 1, layers, levels);
  }

  void UploadLayout::set_2d(VkFormat format, std::uint32_t width, std::uint32_t height, std::uint32_t layers, std::uint32_t levels) {
    fill(VK_IMAGE_TYPE_2D, format, width, height, 1, layers, levels);
  }

  void UploadLayout::set_3d(VkFormat format, std::uint32_t width, std::uint32_t height, std::uint32_t depth, std::uint32_t levels) {
    fill(VK_IMAGE_TYPE_3D, format, width, height, depth, 1, levels);
  }

  void UploadLayout::fill(VkImageType image_type, VkFormat format, std::uint32_t width, std::uint32_t height, std::uint32_t depth, std::uint32_t layers, std::uint32_t levels) {
    type = image_type;
    fmt = format;
    layer_count = layers;
    stride = format_block_size(format, 0);
    format_block_dim(format, block_w, block_h);
    if (levels == 0) {
      levels = full_mip_chain(width, height, depth);
    }
    mips.assign(levels, {});
    VkDeviceSize running = 0;
    for (auto &mip : mips) {
      running = (running + 15) & ~VkDeviceSize(15);
      mip.offset = running;
      mip.width = width;
      mip.height = height;
      mip.depth = depth;
      mip.blocks_x = upload_blocks_of(width, block_w);
      mip.blocks_y = upload_blocks_of(height, block_h);
      mip.row_length = mip.blocks_x * block_w;
      mip.image_height = mip.blocks_y * block_h;
      running += VkDeviceSize(stride) * layers * depth * mip.blocks_x * mip.blocks_y;
      width = std::max(1u, width / 2);
      height = std::max(1u, height / 2);
      depth = std::max(1u, depth / 2);
    }
    size = running;
  }

  std::vector<VkBufferImageCopy> UploadLayout::build_buffer_image_copies() const {
    std::vector<VkBufferImageCopy> regions;
    regions.reserve(mips.size());
    for (std::uint32_t level = 0; level < mips.size(); level++) {
      const MipInfo &mip = mips[level];
      VkBufferImageCopy r {};
      r.bufferOffset = mip.offset;
      r.bufferRowLength = mip.row_length;
      r.bufferImageHeight = mip.image_height;
      r.imageSubresource = {format_to_aspect_mask(fmt), level, 0, layer_count};
      r.imageExtent = {mip.width, mip.height, mip.depth};
      regions.push_back(r);
    }
    return regions;
  }

  void UploadLayout::copy_into(void *mapping, const ImageInitialData *data) const {
    auto *dst = static_cast<std::uint8_t *>(mapping);
    std::size_t index = 0;
    for (const MipInfo &mip : mips) {
      const std::size_t row_bytes = std::size_t(mip.blocks_x) * stride;
      const std::size_t slice_bytes = row_bytes * mip.blocks_y;
      for (std::uint32_t layer = 0; layer < layer_count; layer++, index++) {
        if (!mip.blocks_y || !mip.depth) {
          continue;
        }
        const ImageInitialData &in = data[index];
        const std::uint32_t row_length = in.row_length ? in.row_length : mip.row_length;
        const std::uint32_t image_height = in.image_height ? in.image_height : mip.image_height;
        const std::size_t src_row_pitch = std::size_t(upload_blocks_of(row_length, block_w)) * stride;
        const std::size_t src_slice_pitch = src_row_pitch * upload_blocks_of(image_height, block_h);
        const auto *src = static_cast<const std::uint8_t *>(in.data);
        for (std::uint32_t z = 0; z < mip.depth; z++) {
          for (std::uint32_t y = 0; y < mip.blocks_y; y++) {
            std::memcpy(dst + mip.offset + layer * slice_bytes + z * slice_bytes + y * row_bytes,
              src + z * src_slice_pitch + y * src_row_pitch, row_bytes);
          }
        }
      }
    }
  }

  HostUpload single_subresource_upload(const UploadLayout &layout, const ImageInitialData &data) {
    const UploadLayout::MipInfo &mip = layout.mip(0);
    const std::uint32_t row_length = data.row_length ? data.row_length : mip.row_length;
    const std::uint32_t image_height = data.image_height ? data.image_height : mip.image_height;
    HostUpload up;
    up.host = data.data;
    up.host_size = VkDeviceSize(upload_blocks_of(row_length, layout.block_width())) * mip.depth * layout.block_stride() *
                   upload_blocks_of(image_height, layout.block_height());
    up.region = layout.build_buffer_image_copies()[0];
    up.region.bufferOffset = 0;
    up.region.bufferRowLength = row_length;
    up.region.bufferImageHeight = image_height;
    return up;
  }

  std::string upload_refusal(const UploadLayout &layout) {
    if (layout.image_type() == VK_IMAGE_TYPE_MAX_ENUM) {
      return "Must specifiy either host scratch or buffer.";
    }
    if (layout.block_stride() == 0) {
      return "Format " + std::to_string(static_cast<unsigned>(layout.format())) + " has no texel block size for initial data.";
    }
    return {};
  }

  std::vector<MipStep> plan_mip_generation(std::uint32_t levels, bool general_layout, bool level0_general, VkImageLayout final_layout) {
    const VkImageLayout src = general_layout ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    const VkImageLayout dst = general_layout ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    std::vector<MipStep> steps;
    steps.push_back({MipStep::barrier, 0, 1, (general_layout || level0_general) ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, src});
    if (levels > 1) {
      steps.push_back({MipStep::barrier, 1, levels - 1, VK_IMAGE_LAYOUT_UNDEFINED, dst});
    }
    for (std::uint32_t i = 1; i < levels; i++) {
      steps.push_back({MipStep::blit, i, 1, src, dst});
      steps.push_back({MipStep::barrier, i, 1, dst, src});
    }
    steps.push_back({MipStep::barrier, 0, levels, src, final_layout});
    return steps;
  }

}  // namespace Vulkan
