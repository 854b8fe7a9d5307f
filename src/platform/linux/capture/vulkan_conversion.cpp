// The Vulkan encode device's compute conversion.
#include "platform/linux/capture/vulkan_conversion.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <unistd.h>

#include "foundation/logging.h"
#include "platform/linux/capture/vulkan_device.h"
#include "platform/linux/graphics/conversion_shader.h"

namespace vk {

  namespace {
    constexpr std::uint64_t mod_invalid = 0x00ffffffffffffffULL;  // DRM_FORMAT_MOD_INVALID

    // The call's own text, " failed: " and the result, and false, when it failed.
    bool ok(VkResult result, const char *call) {
      if (result == VK_SUCCESS) {
        return true;
      }
      QM_LOG(error) << call << " failed: " << int(result);
      return false;
    }

    // Logs `prefix` and the result when the call failed.
    bool ok_prefixed(VkResult result, const char *prefix) {
      if (result == VK_SUCCESS) {
        return true;
      }
      QM_LOG(error) << prefix << int(result);
      return false;
    }

    VkImageSubresourceRange colour_range() {
      return {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    }
  }  // namespace

  int find_memory_type(VkPhysicalDevice physical, std::uint32_t allowed, VkMemoryPropertyFlags wanted) {
    VkPhysicalDeviceMemoryProperties properties {};
    vkGetPhysicalDeviceMemoryProperties(physical, &properties);
    for (std::uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
      if ((allowed & (1U << i)) && (properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
        return int(i);
      }
    }
    return -1;
  }

  std::array<std::uint32_t, 3> dispatch_size(int width, int height) {
    return {std::uint32_t(width + 15) / 16, std::uint32_t(height + 15) / 16, 1};
  }

  conversion_t::conversion_t(int source_width, int source_height, int offset_x, int offset_y):
      source_width_ {source_width},
      source_height_ {source_height},
      offset_x_ {offset_x},
      offset_y_ {offset_y} {
    import = [](conversion_t &self, const egl::img_descriptor_t &img, source_image_t &out) {
      return self.import_dmabuf(img, out);
    };
  }

  conversion_t::~conversion_t() {
    if (!device_) {
      return;
    }
    vkDeviceWaitIdle(device_);
    for (auto &source : sources_) {
      destroy_source(source);
    }
    vkDestroyImageView(device_, target_.y_view, nullptr);
    vkDestroyImageView(device_, target_.uv_view, nullptr);
    destroy_source(cursor_.image);
    for (auto fence : cmd_.fences) {
      vkDestroyFence(device_, fence, nullptr);
    }
    vkDestroyCommandPool(device_, cmd_.pool, nullptr);
    vkDestroySampler(device_, compute_.sampler, nullptr);
    vkDestroyDescriptorPool(device_, compute_.desc_pool, nullptr);
    vkDestroyPipeline(device_, compute_.pipeline, nullptr);
    vkDestroyPipelineLayout(device_, compute_.pipeline_layout, nullptr);
    vkDestroyDescriptorSetLayout(device_, compute_.ds_layout, nullptr);
    vkDestroyShaderModule(device_, compute_.shader_module, nullptr);
  }

  void conversion_t::destroy_source(source_image_t &source) {
    vkDestroyImageView(device_, source.view, nullptr);
    vkDestroyImage(device_, source.image, nullptr);
    vkFreeMemory(device_, source.memory, nullptr);
    source = {};
  }

  int conversion_t::init(const device_handles_t &handles, bool p010) {
    p010_ = p010;
    physical_ = handles.physical;
    device_ = handles.device;

    for (const auto &family : handles.families) {
      if (family.count > 0 && (family.flags & VK_QUEUE_COMPUTE_BIT)) {
        family_ = family.index;
        break;
      }
    }
    if (family_ < 0) {
      QM_LOG(error) << "No compute queue family in Vulkan device";
      return -1;
    }
    vkGetDeviceQueue(device_, std::uint32_t(family_), 0, &queue_);

    get_memory_fd_properties_ = reinterpret_cast<PFN_vkGetMemoryFdPropertiesKHR>(vkGetDeviceProcAddr(device_, "vkGetMemoryFdPropertiesKHR"));
    if (!get_memory_fd_properties_) {
      QM_LOG(error) << "Vulkan device does not expose vkGetMemoryFdPropertiesKHR";
      return -1;
    }

    VkShaderModuleCreateInfo shader_ci {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    shader_ci.codeSize = conversion_shader_size;
    shader_ci.pCode = conversion_shader.data();
    if (!ok(vkCreateShaderModule(device_, &shader_ci, nullptr, &compute_.shader_module), "vkCreateShaderModule(vk_dev.dev, &shader_ci, nullptr, &compute.shader_module)")) {
      return -1;
    }

    const std::array<VkDescriptorSetLayoutBinding, 4> bindings {{
      {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
      {1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
      {2, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
      {3, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
    }};
    VkDescriptorSetLayoutCreateInfo ds_layout_ci {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    ds_layout_ci.bindingCount = std::uint32_t(bindings.size());
    ds_layout_ci.pBindings = bindings.data();
    if (!ok(vkCreateDescriptorSetLayout(device_, &ds_layout_ci, nullptr, &compute_.ds_layout), "vkCreateDescriptorSetLayout(vk_dev.dev, &ds_layout_ci, nullptr, &compute.ds_layout)")) {
      return -1;
    }

    const VkPushConstantRange range {VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(push_constants_t)};
    VkPipelineLayoutCreateInfo pl_ci {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pl_ci.setLayoutCount = 1;
    pl_ci.pSetLayouts = &compute_.ds_layout;
    pl_ci.pushConstantRangeCount = 1;
    pl_ci.pPushConstantRanges = &range;
    if (!ok(vkCreatePipelineLayout(device_, &pl_ci, nullptr, &compute_.pipeline_layout), "vkCreatePipelineLayout(vk_dev.dev, &pl_ci, nullptr, &compute.pipeline_layout)")) {
      return -1;
    }

    VkComputePipelineCreateInfo comp_ci {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    comp_ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    comp_ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    comp_ci.stage.module = compute_.shader_module;
    comp_ci.stage.pName = "main";
    comp_ci.layout = compute_.pipeline_layout;
    if (!ok(vkCreateComputePipelines(device_, VK_NULL_HANDLE, 1, &comp_ci, nullptr, &compute_.pipeline), "vkCreateComputePipelines(vk_dev.dev, VK_NULL_HANDLE, 1, &comp_ci, nullptr, &compute.pipeline)")) {
      return -1;
    }

    {
      const std::array<VkDescriptorPoolSize, 2> sizes {{
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2 * ring_size},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 2 * ring_size},
      }};
      VkDescriptorPoolCreateInfo pool_ci {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
      pool_ci.maxSets = ring_size;
      pool_ci.poolSizeCount = std::uint32_t(sizes.size());
      pool_ci.pPoolSizes = sizes.data();
      if (!ok(vkCreateDescriptorPool(device_, &pool_ci, nullptr, &compute_.desc_pool), "vkCreateDescriptorPool(vk_dev.dev, &pool_ci, nullptr, &compute.desc_pool)")) {
        return -1;
      }
    }

    const std::array<VkDescriptorSetLayout, ring_size> layouts {compute_.ds_layout, compute_.ds_layout, compute_.ds_layout};
    VkDescriptorSetAllocateInfo alloc_info {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc_info.descriptorPool = compute_.desc_pool;
    alloc_info.descriptorSetCount = ring_size;
    alloc_info.pSetLayouts = layouts.data();
    if (!ok(vkAllocateDescriptorSets(device_, &alloc_info, compute_.desc_sets.data()), "vkAllocateDescriptorSets(vk_dev.dev, &alloc_info, compute.desc_sets.data())")) {
      return -1;
    }

    VkSamplerCreateInfo sampler_ci {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sampler_ci.magFilter = VK_FILTER_LINEAR;
    sampler_ci.minFilter = VK_FILTER_LINEAR;
    sampler_ci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sampler_ci.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler_ci.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    if (!ok(vkCreateSampler(device_, &sampler_ci, nullptr, &compute_.sampler), "vkCreateSampler(vk_dev.dev, &sampler_ci, nullptr, &compute.sampler)")) {
      return -1;
    }

    // Every descriptor set names a cursor, so there is always one.
    if (upload_cursor(1, 1, nullptr) != 0) {
      return -1;
    }

    {
      VkCommandPoolCreateInfo pool_ci {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
      pool_ci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
      pool_ci.queueFamilyIndex = std::uint32_t(family_);
      if (!ok(vkCreateCommandPool(device_, &pool_ci, nullptr, &cmd_.pool), "vkCreateCommandPool(vk_dev.dev, &pool_ci, nullptr, &cmd.pool)")) {
        return -1;
      }
    }
    VkCommandBufferAllocateInfo alloc_ci {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc_ci.commandPool = cmd_.pool;
    alloc_ci.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc_ci.commandBufferCount = ring_size;
    if (!ok(vkAllocateCommandBuffers(device_, &alloc_ci, cmd_.ring.data()), "vkAllocateCommandBuffers(vk_dev.dev, &alloc_ci, cmd.ring.data())")) {
      return -1;
    }
    VkFenceCreateInfo fence_ci {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    for (auto &fence : cmd_.fences) {
      if (!ok(vkCreateFence(device_, &fence_ci, nullptr, &fence), "vkCreateFence(vk_dev.dev, &fence_ci, nullptr, &fence)")) {
        return -1;
      }
    }
    return 0;
  }

  void conversion_t::apply_colorspace(const video::colorspace_t &colorspace) {
    const auto *block = video::color_vectors_for(colorspace);
    static_assert(offsetof(push_constants_t, source_offset) == sizeof(video::color_block_t));
    std::memcpy(static_cast<void *>(&push_), block, sizeof(video::color_block_t));
  }

  int conversion_t::import_dmabuf(const egl::img_descriptor_t &img, source_image_t &out) {
    const auto &sd = img.sd;
    if (sd.fds[0] < 0 || sd.width <= 0 || sd.height <= 0 || sd.pitches[0] == 0) {
      QM_LOG(error) << "Invalid DMA-BUF descriptor";
      return -1;
    }
    int fd = dup(sd.fds[0]);
    if (fd < 0) {
      QM_LOG(error) << "Failed to duplicate DMA-BUF descriptor: " << std::strerror(errno);
      return -1;
    }
    source_image_t made;
    // Closes what was made on every failure; the descriptor only until the
    // import took it over.
    const auto fail = [&]() {
      if (fd >= 0) {
        close(fd);
      }
      destroy_source(made);
      return -1;
    };

    VkMemoryFdPropertiesKHR fd_properties {VK_STRUCTURE_TYPE_MEMORY_FD_PROPERTIES_KHR};
    const auto fd_result = get_memory_fd_properties_(device_, VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT, fd, &fd_properties);
    if (fd_result != VK_SUCCESS || fd_properties.memoryTypeBits == 0) {
      QM_LOG(error) << "vkGetMemoryFdPropertiesKHR failed: " << int(fd_result);
      return fail();
    }

    const auto format = source_format(sd.fourcc);
    VkExternalMemoryImageCreateInfo external {VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO};
    external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT;
    VkImageCreateInfo image_ci {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    image_ci.pNext = &external;
    image_ci.imageType = VK_IMAGE_TYPE_2D;
    image_ci.format = format.format;
    image_ci.extent = {std::uint32_t(sd.width), std::uint32_t(sd.height), 1};
    image_ci.mipLevels = 1;
    image_ci.arrayLayers = 1;
    image_ci.samples = VK_SAMPLE_COUNT_1_BIT;
    image_ci.tiling = VK_IMAGE_TILING_LINEAR;
    image_ci.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    image_ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    image_ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;

    std::array<VkSubresourceLayout, 4> plane_layouts {};
    VkImageDrmFormatModifierExplicitCreateInfoEXT modifier_ci {VK_STRUCTURE_TYPE_IMAGE_DRM_FORMAT_MODIFIER_EXPLICIT_CREATE_INFO_EXT};
    if (sd.modifier != mod_invalid) {
      std::uint32_t available = 0;
      while (available < sd.fds.size() && sd.fds[available] >= 0) {
        ++available;
      }
      VkDrmFormatModifierPropertiesListEXT list {VK_STRUCTURE_TYPE_DRM_FORMAT_MODIFIER_PROPERTIES_LIST_EXT};
      VkFormatProperties2 properties {VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_2};
      properties.pNext = &list;
      vkGetPhysicalDeviceFormatProperties2(physical_, format.format, &properties);
      std::vector<VkDrmFormatModifierPropertiesEXT> modifiers(list.drmFormatModifierCount);
      list.pDrmFormatModifierProperties = modifiers.data();
      vkGetPhysicalDeviceFormatProperties2(physical_, format.format, &properties);
      std::uint32_t planes = 0;
      for (std::uint32_t i = 0; i < list.drmFormatModifierCount; ++i) {
        if (modifiers[i].drmFormatModifier == sd.modifier) {
          planes = modifiers[i].drmFormatModifierPlaneCount;
        }
      }
      if (planes < 1 || planes > available) {
        QM_LOG(error) << "Unsupported DMA-BUF modifier plane layout: expected=" << planes << ", available=" << available;
        return fail();
      }
      for (std::uint32_t i = 0; i < planes; ++i) {
        plane_layouts[i].offset = sd.offsets[i];
        plane_layouts[i].rowPitch = sd.pitches[i];
      }
      modifier_ci.drmFormatModifier = sd.modifier;
      modifier_ci.drmFormatModifierPlaneCount = planes;
      modifier_ci.pPlaneLayouts = plane_layouts.data();
      external.pNext = &modifier_ci;
      image_ci.tiling = VK_IMAGE_TILING_DRM_FORMAT_MODIFIER_EXT;
    }

    if (const auto result = vkCreateImage(device_, &image_ci, nullptr, &made.image); result != VK_SUCCESS) {
      QM_LOG(error) << "vkCreateImage for DMA-BUF failed: " << int(result) << " (modifier=0x" << std::hex << sd.modifier << std::dec
                    << ", pitch=" << sd.pitches[0] << ", offset=" << sd.offsets[0] << ")";
      return fail();
    }

    VkMemoryRequirements requirements {};
    vkGetImageMemoryRequirements(device_, made.image, &requirements);
    const auto allowed = requirements.memoryTypeBits & fd_properties.memoryTypeBits;
    int type = find_memory_type(physical_, allowed, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (type < 0) {
      type = find_memory_type(physical_, allowed, 0);
    }
    if (type < 0) {
      QM_LOG(error) << "No compatible Vulkan memory type for DMA-BUF import";
      return fail();
    }
    VkImportMemoryFdInfoKHR import_info {VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR};
    import_info.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT;
    import_info.fd = fd;
    VkMemoryAllocateInfo alloc {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.pNext = &import_info;
    alloc.allocationSize = requirements.size;
    alloc.memoryTypeIndex = std::uint32_t(type);
    if (!ok_prefixed(vkAllocateMemory(device_, &alloc, nullptr, &made.memory), "vkAllocateMemory for DMA-BUF failed: ")) {
      return fail();
    }
    fd = -1;  // the memory owns it now
    if (!ok_prefixed(vkBindImageMemory(device_, made.image, made.memory, 0), "vkBindImageMemory for DMA-BUF failed: ")) {
      return fail();
    }
    VkImageViewCreateInfo view_ci {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view_ci.image = made.image;
    view_ci.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_ci.format = format.format;
    view_ci.components = format.components;
    view_ci.subresourceRange = colour_range();
    if (!ok_prefixed(vkCreateImageView(device_, &view_ci, nullptr, &made.view), "vkCreateImageView for DMA-BUF failed: ")) {
      return fail();
    }
    out = made;
    return 0;
  }

  int make_host_image(VkPhysicalDevice physical, VkDevice device, int width, int height, const std::uint8_t *pixels, std::size_t pitch, source_image_t &out) {
    source_image_t made;
    const auto fail = [&]() {
      vkDestroyImageView(device, made.view, nullptr);
      vkDestroyImage(device, made.image, nullptr);
      vkFreeMemory(device, made.memory, nullptr);
      return -1;
    };
    VkImageCreateInfo image_ci {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    image_ci.imageType = VK_IMAGE_TYPE_2D;
    image_ci.format = VK_FORMAT_B8G8R8A8_UNORM;
    image_ci.extent = {std::uint32_t(width), std::uint32_t(height), 1};
    image_ci.mipLevels = 1;
    image_ci.arrayLayers = 1;
    image_ci.samples = VK_SAMPLE_COUNT_1_BIT;
    image_ci.tiling = VK_IMAGE_TILING_LINEAR;
    image_ci.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    image_ci.initialLayout = VK_IMAGE_LAYOUT_PREINITIALIZED;
    if (!ok_prefixed(vkCreateImage(device, &image_ci, nullptr, &made.image), "vkCreateImage for cursor failed: ")) {
      return fail();
    }
    VkMemoryRequirements requirements {};
    vkGetImageMemoryRequirements(device, made.image, &requirements);
    const int type = find_memory_type(physical, requirements.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    if (type < 0) {
      QM_LOG(error) << "No host-visible coherent Vulkan memory type for cursor";
      return fail();
    }
    VkMemoryAllocateInfo alloc {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = requirements.size;
    alloc.memoryTypeIndex = std::uint32_t(type);
    if (!ok_prefixed(vkAllocateMemory(device, &alloc, nullptr, &made.memory), "vkAllocateMemory for cursor failed: ") ||
        !ok_prefixed(vkBindImageMemory(device, made.image, made.memory, 0), "vkBindImageMemory for cursor failed: ")) {
      return fail();
    }
    if (pixels) {
      void *mapped = nullptr;
      if (!ok_prefixed(vkMapMemory(device, made.memory, 0, VK_WHOLE_SIZE, 0, &mapped), "vkMapMemory for cursor failed: ")) {
        return fail();
      }
      const VkImageSubresource subresource {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
      VkSubresourceLayout layout {};
      vkGetImageSubresourceLayout(device, made.image, &subresource, &layout);
      const auto row = VkDeviceSize(width) * 4;
      if (layout.rowPitch < row || layout.offset + layout.rowPitch * VkDeviceSize(height - 1) + row > requirements.size) {
        vkUnmapMemory(device, made.memory);
        QM_LOG(error) << "Cursor image layout exceeds allocated memory";
        return fail();
      }
      auto *base = static_cast<std::uint8_t *>(mapped) + layout.offset;
      for (int y = 0; y < height; ++y) {
        std::memcpy(base + layout.rowPitch * VkDeviceSize(y), pixels + pitch * std::size_t(y), row);
      }
      vkUnmapMemory(device, made.memory);
    }
    VkImageViewCreateInfo view_ci {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view_ci.image = made.image;
    view_ci.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_ci.format = VK_FORMAT_B8G8R8A8_UNORM;
    view_ci.subresourceRange = colour_range();
    if (!ok_prefixed(vkCreateImageView(device, &view_ci, nullptr, &made.view), "vkCreateImageView for cursor failed: ")) {
      return fail();
    }
    out = made;
    return 0;
  }

  int conversion_t::upload_cursor(int width, int height, const std::uint8_t *pixels) {
    if (width <= 0 || height <= 0) {
      return -1;
    }
    source_image_t made;
    if (make_host_image(physical_, device_, width, height, pixels, std::size_t(width) * 4, made) != 0) {
      return -1;
    }
    destroy_source(cursor_.image);
    cursor_.image = made;
    cursor_.needs_transition = true;
    return 0;
  }

  int conversion_t::wait_all(const char *failure) {
    for (std::size_t s = 0; s < ring_size; ++s) {
      if (!cmd_.in_flight[s]) {
        continue;
      }
      if (!ok_prefixed(vkWaitForFences(device_, 1, &cmd_.fences[s], VK_TRUE, UINT64_MAX), failure)) {
        return -1;
      }
      cmd_.in_flight[s] = false;
    }
    return 0;
  }

  int conversion_t::make_target_views(const frame_state_t &state, std::size_t images) {
    VkImageViewCreateInfo view_ci {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view_ci.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_ci.subresourceRange = colour_range();

    view_ci.image = state.img[0];
    view_ci.format = p010_ ? VK_FORMAT_R16_UNORM : VK_FORMAT_R8_UNORM;
    if (images == 1) {
      view_ci.subresourceRange.aspectMask = VK_IMAGE_ASPECT_PLANE_0_BIT;
    }
    if (!ok(vkCreateImageView(device_, &view_ci, nullptr, &target_.y_view), "vkCreateImageView(vk_dev.dev, &view_ci, nullptr, &target.y_view)")) {
      return -1;
    }
    view_ci.image = images == 2 ? state.img[1] : state.img[0];
    view_ci.format = p010_ ? VK_FORMAT_R16G16_UNORM : VK_FORMAT_R8G8_UNORM;
    if (images == 1) {
      view_ci.subresourceRange.aspectMask = VK_IMAGE_ASPECT_PLANE_1_BIT;
    }
    if (!ok(vkCreateImageView(device_, &view_ci, nullptr, &target_.uv_view), "vkCreateImageView(vk_dev.dev, &view_ci, nullptr, &target.uv_view)")) {
      vkDestroyImageView(device_, target_.y_view, nullptr);
      target_.y_view = VK_NULL_HANDLE;
      return -1;
    }
    target_.made = true;
    return 0;
  }

  int conversion_t::record(std::size_t slot, const frame_state_t &state, std::size_t images) {
    auto cmd_buf = cmd_.ring[slot];
    VkCommandBufferBeginInfo begin_ci {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin_ci.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (!ok(vkBeginCommandBuffer(cmd_buf, &begin_ci), "vkBeginCommandBuffer(cmd_buf, &begin_ci)")) {
      return -1;
    }

    std::vector<VkImageMemoryBarrier2> barriers;
    VkImageMemoryBarrier2 source {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    source.srcStageMask = VK_PIPELINE_STAGE_2_NONE;
    source.dstStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    source.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
    source.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    source.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    source.srcQueueFamilyIndex = VK_QUEUE_FAMILY_EXTERNAL;
    source.dstQueueFamilyIndex = std::uint32_t(family_);
    source.image = sources_[slot].image;
    source.subresourceRange = colour_range();
    barriers.push_back(source);

    if (cursor_.needs_transition) {
      VkImageMemoryBarrier2 cursor {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
      cursor.srcStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
      cursor.srcAccessMask = VK_ACCESS_2_HOST_WRITE_BIT;
      cursor.dstStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
      cursor.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
      cursor.oldLayout = VK_IMAGE_LAYOUT_PREINITIALIZED;
      cursor.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
      cursor.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      cursor.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      cursor.image = cursor_.image.image;
      cursor.subresourceRange = colour_range();
      barriers.push_back(cursor);
    }

    for (std::size_t i = 0; i < images; ++i) {
      VkImageMemoryBarrier2 target {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
      target.srcStageMask = state.access[i] ? VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT : VK_PIPELINE_STAGE_2_NONE;
      target.srcAccessMask = state.access[i];
      target.dstStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
      target.dstAccessMask = VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
      target.oldLayout = state.layout[i];
      target.newLayout = VK_IMAGE_LAYOUT_GENERAL;
      const bool ignored = state.queue_family[i] == VK_QUEUE_FAMILY_IGNORED;
      target.srcQueueFamilyIndex = state.queue_family[i];
      target.dstQueueFamilyIndex = ignored ? VK_QUEUE_FAMILY_IGNORED : std::uint32_t(family_);
      target.image = state.img[i];
      target.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
      barriers.push_back(target);
    }
    VkDependencyInfo dependency {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dependency.imageMemoryBarrierCount = std::uint32_t(barriers.size());
    dependency.pImageMemoryBarriers = barriers.data();
    vkCmdPipelineBarrier2(cmd_buf, &dependency);

    vkCmdBindPipeline(cmd_buf, VK_PIPELINE_BIND_POINT_COMPUTE, compute_.pipeline);
    vkCmdBindDescriptorSets(cmd_buf, VK_PIPELINE_BIND_POINT_COMPUTE, compute_.pipeline_layout, 0, 1, &compute_.desc_sets[slot], 0, nullptr);
    vkCmdPushConstants(cmd_buf, compute_.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(push_), &push_);
    const auto groups = dispatch_size(push_.output_size[0], push_.output_size[1]);
    vkCmdDispatch(cmd_buf, groups[0], groups[1], groups[2]);
    if (!ok(vkEndCommandBuffer(cmd_buf), "vkEndCommandBuffer(cmd_buf)")) {
      return -1;
    }
    return 0;
  }

  int conversion_t::submit(target_frame_t &frame, std::size_t slot, frame_state_t &state, std::size_t images) {
    for (std::size_t i = 0; i < images; ++i) {
      if (!state.sem[i]) {
        QM_LOG(error) << "FFmpeg Vulkan frame is missing timeline semaphores";
        return -1;
      }
    }
    std::array<std::uint64_t, max_frame_images> signal_values {};
    std::array<VkPipelineStageFlags, max_frame_images> stages {};
    for (std::size_t i = 0; i < images; ++i) {
      signal_values[i] = state.sem_value[i] + 1;
      stages[i] = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    }
    VkTimelineSemaphoreSubmitInfo timeline {VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO};
    timeline.waitSemaphoreValueCount = std::uint32_t(images);
    timeline.pWaitSemaphoreValues = state.sem_value.data();
    timeline.signalSemaphoreValueCount = std::uint32_t(images);
    timeline.pSignalSemaphoreValues = signal_values.data();
    VkSubmitInfo submit_info {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit_info.pNext = &timeline;
    submit_info.waitSemaphoreCount = std::uint32_t(images);
    submit_info.pWaitSemaphores = state.sem.data();
    submit_info.pWaitDstStageMask = stages.data();
    submit_info.commandBufferCount = 1;
    submit_info.pCommandBuffers = &cmd_.ring[slot];
    submit_info.signalSemaphoreCount = std::uint32_t(images);
    submit_info.pSignalSemaphores = state.sem.data();

    if (!frame.has_queue_hooks()) {
      QM_LOG(error) << "FFmpeg Vulkan queue synchronization hooks are unavailable";
      return -1;
    }
    frame.lock_queue(std::uint32_t(family_), 0);
    const auto result = vkQueueSubmit(queue_, 1, &submit_info, cmd_.fences[slot]);
    if (result == VK_SUCCESS) {
      cmd_.in_flight[slot] = true;
      cursor_.needs_transition = false;
      for (std::size_t i = 0; i < images; ++i) {
        state.layout[i] = VK_IMAGE_LAYOUT_GENERAL;
        state.access[i] = VK_ACCESS_SHADER_WRITE_BIT;
        state.sem_value[i] = signal_values[i];
        state.queue_family[i] = std::uint32_t(family_);
      }
      frame.store(state);
    }
    // Unlocked on every path: a queue left locked stalls the encoder for good.
    frame.unlock_queue(std::uint32_t(family_), 0);
    return ok_prefixed(result, "vkQueueSubmit failed: ") ? 0 : -1;
  }

  int conversion_t::convert(target_frame_t &frame, const egl::img_descriptor_t &img) {
    if (frame.get_buffer() != 0) {
      QM_LOG(error) << "Failed to get Vulkan frame";
      return -1;
    }
    if (img.sequence == 0) {
      return 0;
    }

    const auto slot = ring_index_;
    ring_index_ = (ring_index_ + 1) % ring_size;
    if (cmd_.in_flight[slot]) {
      if (!ok_prefixed(vkWaitForFences(device_, 1, &cmd_.fences[slot], VK_TRUE, UINT64_MAX), "vkWaitForFences failed: ")) {
        return -1;
      }
      cmd_.in_flight[slot] = false;
    }
    if (!ok_prefixed(vkResetFences(device_, 1, &cmd_.fences[slot]), "vkResetFences failed: ") ||
        !ok_prefixed(vkResetCommandBuffer(cmd_.ring[slot], 0), "vkResetCommandBuffer failed: ")) {
      return -1;
    }

    destroy_source(sources_[slot]);
    if (import(*this, img, sources_[slot]) != 0) {
      QM_LOG(error) << "Failed to import DMA-BUF";
      return -1;
    }

    if (img.data && img.serial != cursor_serial_) {
      // Every slot's descriptor set may still name the old cursor.
      if (wait_all("vkWaitForFences failed while replacing cursor: ") != 0) {
        return -1;
      }
      if (upload_cursor(img.src_w, img.src_h, img.data) != 0) {
        return -1;
      }
      cursor_serial_ = img.serial;
    }

    if (!frame.has_frame_hooks()) {
      QM_LOG(error) << "FFmpeg Vulkan frame synchronization hooks are unavailable";
      return -1;
    }
    frame.lock_frame();
    const int result = [&]() {
      auto state = frame.load();
      std::size_t images = 0;
      while (images < max_frame_images && state.img[images]) {
        ++images;
      }
      if (!target_.made) {
        if (images == 0 || images > 2) {
          QM_LOG(error) << "Unsupported FFmpeg Vulkan frame image layout";
          return -1;
        }
        if (make_target_views(state, images) != 0) {
          return -1;
        }
      }

      const VkDescriptorImageInfo source_info {compute_.sampler, sources_[slot].view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
      const VkDescriptorImageInfo y_info {VK_NULL_HANDLE, target_.y_view, VK_IMAGE_LAYOUT_GENERAL};
      const VkDescriptorImageInfo uv_info {VK_NULL_HANDLE, target_.uv_view, VK_IMAGE_LAYOUT_GENERAL};
      const VkDescriptorImageInfo cursor_info {compute_.sampler, cursor_.image.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
      std::array<VkWriteDescriptorSet, 4> writes {};
      const std::array<std::pair<VkDescriptorType, const VkDescriptorImageInfo *>, 4> contents {{
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, &source_info},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, &y_info},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, &uv_info},
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, &cursor_info},
      }};
      for (std::uint32_t b = 0; b < writes.size(); ++b) {
        writes[b] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[b].dstSet = compute_.desc_sets[slot];
        writes[b].dstBinding = b;
        writes[b].descriptorCount = 1;
        writes[b].descriptorType = contents[b].first;
        writes[b].pImageInfo = contents[b].second;
      }
      vkUpdateDescriptorSets(device_, std::uint32_t(writes.size()), writes.data(), 0, nullptr);

      const int out_w = frame.width();
      const int out_h = frame.height();
      push_.source_offset[0] = offset_x_;
      push_.source_offset[1] = offset_y_;
      push_.source_size[0] = source_width_;
      push_.source_size[1] = source_height_;
      push_.output_size[0] = out_w;
      push_.output_size[1] = out_h;
      if (img.data) {
        const float sx = float(out_w) / float(source_width_);
        const float sy = float(out_h) / float(source_height_);
        push_.cursor_position[0] = int(float(img.x - offset_x_) * sx);
        push_.cursor_position[1] = int(float(img.y - offset_y_) * sy);
        push_.cursor_size[0] = int(float(img.width) * sx);
        push_.cursor_size[1] = int(float(img.height) * sy);
      } else {
        push_.cursor_size[0] = 0;
        push_.cursor_size[1] = 0;
      }
      push_.flip = img.y_invert ? 1 : 0;

      if (record(slot, state, images) != 0) {
        return -1;
      }
      return submit(frame, slot, state, images);
    }();
    frame.unlock_frame();
    return result;
  }

}  // namespace vk
