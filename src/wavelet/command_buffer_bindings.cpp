// Set 0 bindings of images, buffer ranges and the frame's constant block,
// and the image barriers of the frame encoder (layout changes, and the
// hand-over of an imported DMA-BUF image from and back to its foreign
// queue family).
#include "wavelet/command_buffer.h"

#include "wavelet/device.h"
#include "wavelet/image.h"

namespace Vulkan {

  namespace {
    VkImageLayout sampled_layout(const Image &image) {
      const auto &info = image.get_create_info();
      if (info.layout_type == ImageLayoutType::General || info.initial_layout == VK_IMAGE_LAYOUT_GENERAL) {
        return VK_IMAGE_LAYOUT_GENERAL;
      }
      return VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL;
    }

    VkImageAspectFlags aspect_of(VkFormat format) {
      switch (format) {
        case VK_FORMAT_S8_UINT:
          return VK_IMAGE_ASPECT_STENCIL_BIT;
        case VK_FORMAT_D16_UNORM_S8_UINT:
        case VK_FORMAT_D24_UNORM_S8_UINT:
        case VK_FORMAT_D32_SFLOAT_S8_UINT:
          return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
        case VK_FORMAT_D16_UNORM:
        case VK_FORMAT_X8_D24_UNORM_PACK32:
        case VK_FORMAT_D32_SFLOAT:
          return VK_IMAGE_ASPECT_DEPTH_BIT;
        default:
          return VK_IMAGE_ASPECT_COLOR_BIT;
      }
    }

    VkImageSubresourceRange whole(const Image &image) {
      return {aspect_of(image.get_create_info().format), 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    }

    VkDependencyInfo one_image(VkImageMemoryBarrier2 &b, const Image &image) {
      b.image = image.get_image();
      b.subresourceRange = whole(image);
      VkDependencyInfo dep {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
      dep.imageMemoryBarrierCount = 1;
      dep.pImageMemoryBarriers = &b;
      return dep;
    }
  }  // namespace

  void CommandBuffer::set_image_binding(unsigned binding, VkImageView view, VkSampler sampler, VkImageLayout layout, std::uint64_t cookie) {
    if (binding >= max_bindings) {
      return;
    }
    auto &b = bindings.bindings[0][binding];
    if (b.cookie == cookie && b.image.imageView == view && b.image.sampler == sampler && b.image.imageLayout == layout) {
      return;
    }
    b.image = {sampler, view, layout};
    b.integer_image = {sampler, view, layout};
    b.cookie = cookie;
    dirty_sets_realloc |= 1u;
  }

  void CommandBuffer::set_specialization_constant_mask(std::uint32_t mask) {
    if (compute_state.spec_constant_mask != mask) {
      compute_state.spec_constant_mask = mask;
      dirty |= COMMAND_BUFFER_DIRTY_STATIC_STATE_BIT;
    }
  }

  void CommandBuffer::bind_sampled_image(unsigned binding, const ImageView &view, VkSampler sampler) {
    set_image_binding(binding, view.get_view(), sampler, sampled_layout(view.get_image()), view.get_cookie());
  }

  void CommandBuffer::bind_sampled_image(unsigned binding, const Image &image, VkSampler sampler) {
    set_image_binding(binding, image.get_view(), sampler, sampled_layout(image), image.get_cookie());
  }

  void CommandBuffer::bind_storage_image(unsigned binding, const ImageView &view) {
    set_image_binding(binding, view.get_view(), VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL, view.get_cookie());
  }

  void CommandBuffer::bind_storage_image(unsigned binding, const Image &image) {
    set_image_binding(binding, image.get_view(), VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL, image.get_cookie());
  }

  void CommandBuffer::bind_storage_range(unsigned binding, const Buffer &buffer, VkDeviceSize offset, VkDeviceSize range) {
    if (range == ~VkDeviceSize {0}) {
      const VkDeviceSize size = buffer.get_create_info().size;
      range = offset < size ? size - offset : 0;
    }
    set_storage_buffer(0, binding, buffer, offset, range);
  }

  void *CommandBuffer::reserve_uniform_block() {
    constexpr VkDeviceSize size = 112;
    const Buffer *buffer = nullptr;
    VkDeviceSize offset = 0;
    void *data = allocate_transient(BLOCK_POOL_UNIFORM, size, &buffer, &offset);
    if (!data) {
      return nullptr;
    }
    set_uniform_buffer(0, 6, *buffer, offset, size);
    return data;
  }

  void CommandBuffer::image_layout_barrier(const Image &image, VkImageLayout old_layout, VkImageLayout new_layout, VkPipelineStageFlags2 src_stages,
                                           VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stages, VkAccessFlags2 dst_access) {
    VkImageMemoryBarrier2 b {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    b.srcStageMask = src_stages;
    b.srcAccessMask = src_access;
    b.dstStageMask = dst_stages;
    b.dstAccessMask = dst_access;
    b.oldLayout = old_layout;
    b.newLayout = new_layout;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    record_dependency(one_image(b, image));
  }

  void CommandBuffer::foreign_image_barrier(const Image &image, bool acquire) {
    std::uint32_t family = device->get_queue_info().family_indices[queue_type];
    // An image shared concurrently with this family needs no transfer on
    // its side.
    const std::uint32_t misc = image.get_create_info().misc;
    const bool named_graphics = (misc & IMAGE_MISC_CONCURRENT_QUEUE_GRAPHICS_BIT) != 0;
    const bool named_compute = (misc & (IMAGE_MISC_CONCURRENT_QUEUE_ASYNC_COMPUTE_BIT | IMAGE_MISC_CONCURRENT_QUEUE_ASYNC_TRANSFER_BIT)) != 0;
    const auto &families = device->get_queue_info().family_indices;
    if ((named_graphics && family != families[QUEUE_INDEX_GRAPHICS]) || (named_compute && family != families[QUEUE_INDEX_COMPUTE])) {
      family = VK_QUEUE_FAMILY_IGNORED;
    }
    VkImageMemoryBarrier2 b {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    if (acquire) {
      b.dstStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
      b.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
      b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_FOREIGN_EXT;
      b.dstQueueFamilyIndex = family;
    } else {
      b.srcStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
      b.srcAccessMask = VK_ACCESS_2_SHADER_READ_BIT;
      b.srcQueueFamilyIndex = family;
      b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_FOREIGN_EXT;
    }
    b.oldLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    record_dependency(one_image(b, image));
  }

  void CommandBuffer::acquire_external_image(const Image &image) {
    foreign_image_barrier(image, true);
  }

  void CommandBuffer::release_external_image(const Image &image) {
    foreign_image_barrier(image, false);
  }

}  // namespace Vulkan
