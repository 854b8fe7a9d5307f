// How caller bytes for each subresource of a new image are laid out for
// the copy to the GPU: per-level offsets (multiples of 16) in one staging
// buffer, the buffer-to-image regions, the single-subresource host form,
// and the order of barriers and blits of mip generation.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Vulkan {

  // One per subresource, level-major: index = level × layers + layer.
  struct ImageInitialData {
    const void *data = nullptr;
    std::uint32_t row_length = 0;  // texels; 0 = the level's packed row
    std::uint32_t image_height = 0;  // texels; 0 = the level's packed height
  };

  class UploadLayout {
  public:
    struct MipInfo {
      VkDeviceSize offset = 0;
      std::uint32_t width = 1, height = 1, depth = 1;
      std::uint32_t blocks_y = 0, blocks_x = 0;
      std::uint32_t image_height = 0, row_length = 0;
    };

    // levels 0 = the full chain.
    void set_1d(VkFormat format, std::uint32_t width, std::uint32_t layers, std::uint32_t levels);
    void set_2d(VkFormat format, std::uint32_t width, std::uint32_t height, std::uint32_t layers, std::uint32_t levels);
    void set_3d(VkFormat format, std::uint32_t width, std::uint32_t height, std::uint32_t depth, std::uint32_t levels);

    // One region per level, all layers.
    std::vector<VkBufferImageCopy> build_buffer_image_copies() const;

    // Copies the caller's rows into a mapping of required_size() bytes.
    void copy_into(void *mapping, const ImageInitialData *data) const;

    VkImageType image_type() const { return type; }
    VkFormat format() const { return fmt; }
    VkDeviceSize required_size() const { return size; }
    std::uint32_t block_stride() const { return stride; }
    std::uint32_t levels() const { return static_cast<std::uint32_t>(mips.size()); }
    std::uint32_t layers() const { return layer_count; }
    std::uint32_t block_width() const { return block_w; }
    std::uint32_t block_height() const { return block_h; }
    const MipInfo &mip(std::uint32_t level) const { return mips[level]; }

  private:
    void fill(VkImageType image_type, VkFormat format, std::uint32_t width, std::uint32_t height, std::uint32_t depth, std::uint32_t layers, std::uint32_t levels);

    VkImageType type = VK_IMAGE_TYPE_MAX_ENUM;
    VkFormat fmt = VK_FORMAT_UNDEFINED;
    VkDeviceSize size = 0;
    std::uint32_t stride = 0;
    std::uint32_t layer_count = 1;
    std::uint32_t block_w = 1, block_h = 1;
    std::vector<MipInfo> mips;
  };

  // The single-subresource form: caller memory handed over as is.
  struct HostUpload {
    const void *host = nullptr;
    VkDeviceSize host_size = 0;
    VkBufferImageCopy region {};
  };
  HostUpload single_subresource_upload(const UploadLayout &layout, const ImageInitialData &data);

  // Why contents cannot be laid out; empty when they can.
  std::string upload_refusal(const UploadLayout &layout);

  // One barrier or blit of mip generation, in recording order.
  struct MipStep {
    enum kind_e { barrier, blit } kind;
    std::uint32_t base_level;
    std::uint32_t level_count;  // barriers; blits name base_level - 1 → base_level
    VkImageLayout old_layout;  // barrier: from; blit: source layout
    VkImageLayout new_layout;  // barrier: to; blit: destination layout
  };

  // The steps of mip generation for levels levels. A General image (or one
  // with host-transfer usage, for level 0) stays in the general layout
  // throughout: its blits and every barrier name it.
  std::vector<MipStep> plan_mip_generation(std::uint32_t levels, bool general_layout, bool level0_general, VkImageLayout final_layout);

}  // namespace Vulkan
