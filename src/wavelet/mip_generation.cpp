// Mip chain recording.
#include "wavelet/mip_generation.h"

#include <algorithm>
#include <vector>

#include "wavelet/image_upload_layout.h"

namespace Vulkan {

  namespace {

    VkImageMemoryBarrier2 mip_barrier(const MipGeneration &mips, const MipStep &step) {
      VkImageMemoryBarrier2 b {};
      b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
      b.oldLayout = step.old_layout;
      b.newLayout = step.new_layout;
      b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      b.image = mips.image;
      b.subresourceRange = {mips.aspect, step.base_level, step.level_count, 0, mips.layers};
      return b;
    }

    void record_barriers(VkCommandBuffer cmd, const ObjectFunctions &fn, const VkImageMemoryBarrier2 *barriers, std::uint32_t count) {
      VkDependencyInfo dep {};
      dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
      dep.imageMemoryBarrierCount = count;
      dep.pImageMemoryBarriers = barriers;
      fn.vkCmdPipelineBarrier2(cmd, &dep);
    }

    VkOffset3D mip_extent_at(const VkExtent3D &extent, std::uint32_t level) {
      return {std::max(1, static_cast<std::int32_t>(extent.width >> level)), std::max(1, static_cast<std::int32_t>(extent.height >> level)),
        std::max(1, static_cast<std::int32_t>(extent.depth >> level))};
    }

  }  // namespace

  void record_mip_generation(VkCommandBuffer cmd, const ObjectFunctions &fn, const MipGeneration &mips) {
    const auto steps = plan_mip_generation(mips.levels, mips.general, mips.level0_general, mips.final_layout);
    std::size_t i = 0;

    // Level 0 becomes the source and the rest destinations, in one dependency.
    VkImageMemoryBarrier2 first[2];
    std::uint32_t first_count = 0;
    for (; i < steps.size() && steps[i].kind == MipStep::barrier && first_count < 2 && (first_count == 0 || steps[i].base_level == 1); i++) {
      VkImageMemoryBarrier2 b = mip_barrier(mips, steps[i]);
      b.dstStageMask = VK_PIPELINE_STAGE_2_BLIT_BIT;
      b.dstAccessMask = steps[i].base_level == 0 ? VK_ACCESS_2_TRANSFER_READ_BIT : VK_ACCESS_2_TRANSFER_WRITE_BIT;
      // Level 0's contents were written by a copy (or the host) before.
      if (steps[i].base_level == 0) {
        b.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
        b.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
      }
      first[first_count++] = b;
    }
    record_barriers(cmd, fn, first, first_count);

    for (; i < steps.size(); i++) {
      const MipStep &step = steps[i];
      if (step.kind == MipStep::blit) {
        VkImageBlit blit {};
        blit.srcSubresource = {mips.aspect, step.base_level - 1, 0, mips.layers};
        blit.srcOffsets[1] = mip_extent_at(mips.extent, step.base_level - 1);
        blit.dstSubresource = {mips.aspect, step.base_level, 0, mips.layers};
        blit.dstOffsets[1] = mip_extent_at(mips.extent, step.base_level);
        fn.vkCmdBlitImage(cmd, mips.image, step.old_layout, mips.image, step.new_layout, 1, &blit, VK_FILTER_LINEAR);
        continue;
      }
      VkImageMemoryBarrier2 b = mip_barrier(mips, step);
      b.srcStageMask = VK_PIPELINE_STAGE_2_BLIT_BIT;
      const bool last = i + 1 == steps.size();
      if (!last) {
        // A level just written becomes the next blit's source.
        b.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        b.dstStageMask = VK_PIPELINE_STAGE_2_BLIT_BIT;
        b.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
      }
      else if (mips.graphics_consumer) {
        b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT;
      }
      record_barriers(cmd, fn, &b, 1);
    }
  }

}  // namespace Vulkan
