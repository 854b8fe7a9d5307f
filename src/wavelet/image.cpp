// Image creation on the device: tiling, sharing and format checks, external
// import refusals, memory (dedicated or sub-allocated), default views, and
// the first layout or contents through a transfer copy and mip blits.
#include "wavelet/image.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "wavelet/device.h"
#include "wavelet/image_format.h"
#include "wavelet/mip_generation.h"
#include "wavelet/vantile_log.h"

namespace Vulkan {

  Image::Image(Device *device, VkImage image, const DeviceAllocation &allocation, const ImageCreateInfo &info, const ImageViewSet &views,
               std::uint64_t cookie):
      cookie(cookie),
      device(device),
      image(image),
      allocation(allocation),
      info(info),
      views(views) {}

  namespace {
    void destroy_views_deferred(Device &device, const ImageViewSet &v) {
      for (VkImageView view : {v.default_view, v.depth_view, v.stencil_view, v.unorm_view, v.srgb_view}) {
        if (view != VK_NULL_HANDLE) {
          device.destroy_image_view_deferred(view);
        }
      }
      for (const auto &list : {v.render_target_views, v.per_level_views}) {
        for (VkImageView view : list) {
          device.destroy_image_view_deferred(view);
        }
      }
    }

    ViewedImage viewed_image(const ImageCreateInfo &info) {
      ViewedImage viewed;
      viewed.type = info.type;
      viewed.format = info.format;
      viewed.levels = info.levels;
      viewed.layers = info.layers;
      viewed.usage = info.usage;
      viewed.flags = info.flags;
      viewed.force_array = info.misc & IMAGE_MISC_FORCE_ARRAY_BIT;
      viewed.swizzle = info.swizzle;
      return viewed;
    }
  }  // namespace

  void ImageViewDeleter::operator()(ImageView *view) {
    destroy_views_deferred(*view->device, view->views);
    delete view;
  }

  void SamplerDeleter::operator()(Sampler *sampler) {
    sampler->device->destroy_sampler_deferred(sampler->sampler);
    delete sampler;
  }

  void ImageDeleter::operator()(Image *image) {
    Device *device = image->device;
    destroy_views_deferred(*device, image->views);
    device->destroy_image_deferred(image->image);
    if (image->allocation.memory != VK_NULL_HANDLE) {
      device->free_memory_deferred(image->allocation);
    }
    delete image;
  }

  namespace {

    template <typename T>
    const T *find_in_chain(const void *pnext, VkStructureType type) {
      for (auto *p = static_cast<const VkBaseInStructure *>(pnext); p; p = p->pNext) {
        if (p->sType == type) {
          return reinterpret_cast<const T *>(p);
        }
      }
      return nullptr;
    }

    // The concurrent-queue bits in the order of the device's queue slots.
    constexpr std::uint32_t queue_bits[QUEUE_INDEX_COUNT] = {
      IMAGE_MISC_CONCURRENT_QUEUE_GRAPHICS_BIT, IMAGE_MISC_CONCURRENT_QUEUE_ASYNC_COMPUTE_BIT, IMAGE_MISC_CONCURRENT_QUEUE_ASYNC_TRANSFER_BIT,
      IMAGE_MISC_CONCURRENT_QUEUE_VIDEO_DECODE_BIT, IMAGE_MISC_CONCURRENT_QUEUE_VIDEO_ENCODE_BIT};

  }  // namespace

  int Device::find_memory_type(VkMemoryPropertyFlags required, std::uint32_t type_bits) const {
    for (std::uint32_t i = 0; i < mem_props.memoryTypeCount; ++i) {
      if ((type_bits & (1u << i)) && (mem_props.memoryTypes[i].propertyFlags & required) == required) {
        return int(i);
      }
    }
    return -1;
  }

  ImageHandle Device::create_image(const ImageCreateInfo &info, const ImageInitialData *data) {
    if (!data) {
      return create_image_from_staging_buffer(info, nullptr);
    }
    const std::uint32_t levels = (info.misc & IMAGE_MISC_GENERATE_MIPS_BIT) ? 1 : info.levels;
    UploadLayout layout;
    switch (info.type) {
      case VK_IMAGE_TYPE_1D:
        layout.set_1d(info.format, info.width, info.layers, levels);
        break;
      case VK_IMAGE_TYPE_2D:
        layout.set_2d(info.format, info.width, info.height, info.layers, levels);
        break;
      case VK_IMAGE_TYPE_3D:
        layout.set_3d(info.format, info.width, info.height, info.depth, levels);
        break;
      default: {
        // Nothing can be laid out: the contents phase refuses it.
        InitialImageBuffer none;
        return create_image_from_staging_buffer(info, &none);
      }
    }
    if (const std::string refusal = upload_refusal(layout); !refusal.empty()) {
      Util::log_error("%s", refusal.c_str());
      return {};
    }

    InitialImageBuffer contents;
    if (layout.levels() == 1 && layout.layers() == 1) {
      const HostUpload host = single_subresource_upload(layout, data[0]);
      contents.host = host.host;
      contents.host_size = host.host_size;
      contents.regions.push_back(host.region);
    } else {
      BufferCreateInfo staging;
      staging.domain = BufferDomain::Host;
      staging.size = layout.required_size();
      staging.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
      contents.buffer = create_buffer(staging);
      if (!contents.buffer) {
        return {};
      }
      if (features->supports_debug_utils && table->vkSetDebugUtilsObjectNameEXT) {
        VkDebugUtilsObjectNameInfoEXT name {VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
        name.objectType = VK_OBJECT_TYPE_BUFFER;
        name.objectHandle = reinterpret_cast<std::uint64_t>(contents.buffer->get_buffer());
        name.pObjectName = "image-upload-staging-buffer";
        table->vkSetDebugUtilsObjectNameEXT(device, &name);
      }
      layout.copy_into(contents.buffer->get_allocation().host_pointer(), data);
      const auto &a = contents.buffer->get_allocation();
      if (!(mem_props.memoryTypes[a.memory_type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) {
        const VkDeviceSize atom = std::max<VkDeviceSize>(1, gpu_props.limits.nonCoherentAtomSize);
        VkMappedMemoryRange range {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
        range.memory = a.memory;
        range.offset = a.offset / atom * atom;
        range.size = (a.offset + staging.size - range.offset + atom - 1) / atom * atom;
        table->vkFlushMappedMemoryRanges(device, 1, &range);
      }
      contents.regions = layout.build_buffer_image_copies();
    }
    return create_image_from_staging_buffer(info, &contents);
  }

  bool Device::bind_memory_aliases(VkImage image, VkFormat format, const DeviceAllocation *const *aliases, std::uint32_t count) {
    // Each alias must suit what its part of the image requires.
    auto suits = [&](const VkMemoryRequirements &r, const DeviceAllocation *a) {
      return a && a->memory != VK_NULL_HANDLE && (r.memoryTypeBits & (1u << a->memory_type)) && a->size >= r.size &&
             r.alignment != 0 && a->offset % r.alignment == 0;
    };
    const unsigned planes = format_plane_count(format);
    if (planes == 1) {
      VkMemoryRequirements r {};
      table->vkGetImageMemoryRequirements(device, image, &r);
      return suits(r, aliases[0]) && table->vkBindImageMemory(device, image, aliases[0]->memory, aliases[0]->offset) == VK_SUCCESS;
    }
    if (count < planes || !table->vkBindImageMemory2) {
      return false;
    }
    std::vector<VkBindImagePlaneMemoryInfo> plane_infos(planes, {VK_STRUCTURE_TYPE_BIND_IMAGE_PLANE_MEMORY_INFO});
    std::vector<VkBindImageMemoryInfo> binds(planes, {VK_STRUCTURE_TYPE_BIND_IMAGE_MEMORY_INFO});
    for (unsigned p = 0; p < planes; ++p) {
      const auto aspect = static_cast<VkImageAspectFlagBits>(VK_IMAGE_ASPECT_PLANE_0_BIT << p);
      VkImagePlaneMemoryRequirementsInfo plane {VK_STRUCTURE_TYPE_IMAGE_PLANE_MEMORY_REQUIREMENTS_INFO};
      plane.planeAspect = aspect;
      VkImageMemoryRequirementsInfo2 info {VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2};
      info.pNext = &plane;
      info.image = image;
      VkMemoryRequirements2 r {VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2};
      table->vkGetImageMemoryRequirements2(device, &info, &r);
      if (!suits(r.memoryRequirements, aliases[p])) {
        return false;
      }
      plane_infos[p].planeAspect = aspect;
      binds[p].pNext = &plane_infos[p];
      binds[p].image = image;
      binds[p].memory = aliases[p]->memory;
      binds[p].memoryOffset = aliases[p]->offset;
    }
    return table->vkBindImageMemory2(device, planes, binds.data()) == VK_SUCCESS;
  }

  ImageHandle Device::create_image_from_staging_buffer(const ImageCreateInfo &in, const InitialImageBuffer *contents) {
    ImageCreateInfo info = in;
    const bool external = info.misc & IMAGE_MISC_EXTERNAL_MEMORY_BIT;
    const auto &it = context->instance_table();

    // 1. Tiling and starting layout.
    VkImageTiling tiling = VK_IMAGE_TILING_OPTIMAL;
    VkImageLayout start_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    const bool linear = info.domain == ImageDomain::LinearHostCached || info.domain == ImageDomain::LinearHost || info.domain == ImageDomain::LinearDevice;
    if (linear) {
      tiling = VK_IMAGE_TILING_LINEAR;
      start_layout = VK_IMAGE_LAYOUT_PREINITIALIZED;
      if (external) {
        Util::log_error("Cannot use non-undefined initial layout for external memory.");
        return {};
      }
    } else if (external && info.external.memory_handle_type == VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT) {
      tiling = VK_IMAGE_TILING_DRM_FORMAT_MODIFIER_EXT;
    }
    if (info.domain == ImageDomain::Transient) {
      info.usage |= VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT;
    }

    // 2. The create info.
    VkImageCreateInfo create {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    create.pNext = info.pnext;
    create.imageType = info.type;
    create.format = info.format;
    create.extent = {info.width, info.height, info.depth};
    create.arrayLayers = info.layers;
    create.samples = info.samples;
    create.tiling = tiling;
    create.initialLayout = start_layout;
    if (info.levels == 0) {
      info.levels = full_mip_chain(info.width, info.height, info.depth);
    }
    create.mipLevels = info.levels;

    // 3. Mutable sRGB: the format pair as a list, and the mutable flag.
    VkImageFormatListCreateInfo format_list {VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO};
    VkFormat pair_formats[2] {};
    ViewRequest view_request;
    if (info.misc & IMAGE_MISC_MUTABLE_SRGB_BIT) {
      if (const auto pair = mutable_srgb_pair(info.format)) {
        pair_formats[0] = pair->first;
        pair_formats[1] = pair->second;
        if (!find_in_chain<VkImageFormatListCreateInfo>(create.pNext, VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO) &&
            features->supports_image_format_list) {
          format_list.viewFormatCount = 2;
          format_list.pViewFormats = pair_formats;
          format_list.pNext = create.pNext;
          create.pNext = &format_list;
        }
        view_request.unorm_srgb = true;
        view_request.unorm_format = pair->first;
        view_request.srgb_format = pair->second;
      }
      info.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    }

    // 4. Sharing and the transition queue.
    const bool has_contents = contents != nullptr;
    const ImageQueues queues = image_queues(info.misc, has_contents);
    std::vector<std::uint32_t> families;
    for (unsigned q = 0; q < QUEUE_INDEX_COUNT; ++q) {
      const std::uint32_t family = queue_info.family_indices[q];
      if ((queues.queue_misc & queue_bits[q]) && family != no_queue_family &&
          std::find(families.begin(), families.end(), family) == families.end()) {
        families.push_back(family);
      }
    }
    if (families.size() >= 2) {
      create.sharingMode = VK_SHARING_MODE_CONCURRENT;
      create.queueFamilyIndexCount = std::uint32_t(families.size());
      create.pQueueFamilyIndices = families.data();
    }

    // 5. Linear images: one plain subresource, no contents, within limits.
    if (linear && linear_image_shape_refused(has_contents, info.levels, info.layers, info.type, info.samples)) {
      return {};
    }

    // 6. Format features for the usage.
    if (!(info.flags & VK_IMAGE_CREATE_EXTENDED_USAGE_BIT)) {
      VkFormatProperties3 props = typed_struct<VkFormatProperties3>(VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3);
      get_format_properties(info.format, props);
      const VkFormatFeatureFlags2 have = linear ? props.linearTilingFeatures : props.optimalTilingFeatures;
      const VkFormatFeatureFlags2 need = required_format_features(info.usage, info.misc);
      if ((have & need) != need) {
        Util::log_error("Format %u is not supported for usage flags!", unsigned(info.format));
        return {};
      }
    }

    // 7. External memory: what must hold before the driver is asked.
    VkExternalMemoryImageCreateInfo external_info {VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO};
    if (external) {
      if (info.domain != ImageDomain::Physical) {
        Util::log_error("Must use physical image domain for external memory images.");
        return {};
      }
      if (!features->supports_external) {
        Util::log_error("External memory not supported.");
        return {};
      }
      VkPhysicalDeviceImageDrmFormatModifierInfoEXT modifier_query {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_DRM_FORMAT_MODIFIER_INFO_EXT};
      VkPhysicalDeviceExternalImageFormatInfo external_query {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_IMAGE_FORMAT_INFO};
      external_query.handleType = VkExternalMemoryHandleTypeFlagBits(info.external.memory_handle_type);
      VkImageFormatListCreateInfo list_copy {VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO};
      if (const auto *list = find_in_chain<VkImageFormatListCreateInfo>(create.pNext, VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO)) {
        list_copy = *list;
        list_copy.pNext = nullptr;
        external_query.pNext = &list_copy;
      }
      if (tiling == VK_IMAGE_TILING_DRM_FORMAT_MODIFIER_EXT) {
        const auto *modifier_list =
          find_in_chain<VkImageDrmFormatModifierListCreateInfoEXT>(info.pnext, VK_STRUCTURE_TYPE_IMAGE_DRM_FORMAT_MODIFIER_LIST_CREATE_INFO_EXT);
        const auto *explicit_modifier = find_in_chain<VkImageDrmFormatModifierExplicitCreateInfoEXT>(
          info.pnext, VK_STRUCTURE_TYPE_IMAGE_DRM_FORMAT_MODIFIER_EXPLICIT_CREATE_INFO_EXT);
        if (modifier_list && modifier_list->drmFormatModifierCount) {
          modifier_query.drmFormatModifier = modifier_list->pDrmFormatModifiers[0];
        } else if (explicit_modifier) {
          modifier_query.drmFormatModifier = explicit_modifier->drmFormatModifier;
        } else {
          Util::log_error("Trying to create DRM modifier image without explicit info.");
          return {};
        }
        modifier_query.sharingMode = create.sharingMode;
        modifier_query.queueFamilyIndexCount = create.queueFamilyIndexCount;
        modifier_query.pQueueFamilyIndices = create.pQueueFamilyIndices;
        modifier_query.pNext = external_query.pNext;
        external_query.pNext = &modifier_query;
      }
      VkPhysicalDeviceImageFormatInfo2 query {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2};
      query.pNext = &external_query;
      query.format = info.format;
      query.type = info.type;
      query.tiling = tiling;
      query.usage = info.usage;
      query.flags = info.flags;
      VkExternalImageFormatProperties external_answer {VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES};
      VkImageFormatProperties2 answer {VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2};
      answer.pNext = &external_answer;
      if (it.vkGetPhysicalDeviceImageFormatProperties2(gpu, &query, &answer) != VK_SUCCESS) {
        Util::log_error("Image format is not supported for external memory type #%x.", info.external.memory_handle_type);
        return {};
      }
      const auto offered = external_answer.externalMemoryProperties.externalMemoryFeatures;
      if (info.external.handle >= 0 && !(offered & VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT)) {
        Util::log_error("Attempting to import with handle type #%x, but it is not supported.", info.external.memory_handle_type);
        return {};
      }
      if (info.external.handle < 0 && !(offered & VK_EXTERNAL_MEMORY_FEATURE_EXPORTABLE_BIT)) {
        Util::log_error("Attempting to export with handle type #%x, but it is not supported.", info.external.memory_handle_type);
        return {};
      }
      external_info.handleTypes = info.external.memory_handle_type;
      external_info.pNext = create.pNext;
      create.pNext = &external_info;
    }

    // 8. Contents are written from the host (host image copy) where the GPU
    // shares the host's memory and the driver says it costs no speed;
    // otherwise they are copied in (and mips blitted) by transfers.
    HostCopyChoice host_copy;
    host_copy.device_enabled = features->vk14.hostImageCopy && table->vkTransitionImageLayout && table->vkCopyMemoryToImage;
    host_copy.host_contents = contents && contents->host && contents->host_size;
    host_copy.device_type = gpu_props.deviceType;
    if (host_copy_worth_asking(host_copy)) {
      newer::HostImageCopyDevicePerformanceQuery performance {};
      VkImageFormatProperties2 answer {VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2};
      answer.pNext = &performance;
      VkPhysicalDeviceImageFormatInfo2 query {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2};
      query.format = info.format;
      query.type = info.type;
      query.tiling = tiling;
      query.usage = info.usage | IMAGE_USAGE_HOST_TRANSFER;
      query.flags = info.flags;
      host_copy.query_succeeded = it.vkGetPhysicalDeviceImageFormatProperties2(gpu, &query, &answer) == VK_SUCCESS;
      host_copy.optimal_device_access = performance.optimalDeviceAccess;
    }
    info.usage = image_usage_for_contents(info.usage, has_contents, host_copy_chosen(host_copy), info.misc);
    create.usage = info.usage;
    create.flags = info.flags;

    // 9. The image.
    VkImage image = VK_NULL_HANDLE;
    if (table->vkCreateImage(device, &create, nullptr, &image) != VK_SUCCESS) {
      Util::log_error("Failed to create image in vkCreateImage.");
      return {};
    }

    // 10. Memory.
    DeviceAllocation allocation;
    auto fail_memory = [&](const char *why) {
      if (why) {
        Util::log_error("%s", why);
      }
      Util::log_error("Failed to allocate memory for image.");
      table->vkDestroyImage(device, image, nullptr);
      return ImageHandle {};
    };
    const std::uint32_t alias_count = info.memory_aliases ? info.num_memory_aliases : 0;
    if (const std::string refusal = image_memory_refusal(info.misc, info.flags & VK_IMAGE_CREATE_DISJOINT_BIT, alias_count, linear);
        !refusal.empty()) {
      return fail_memory(refusal.c_str());
    }
    auto release_memory = [&] {
      if (allocation.memory != VK_NULL_HANDLE) {
        std::lock_guard lk {memory_lock};
        allocation.release(allocator);
      }
    };
    if (alias_count > 0) {
      // The caller's memory: the image owns none.
      if (!bind_memory_aliases(image, info.format, info.memory_aliases, alias_count)) {
        return fail_memory(nullptr);
      }
    } else {
      VkMemoryDedicatedRequirements dedicated_reqs {VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS};
      VkMemoryRequirements2 reqs2 {VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2};
      reqs2.pNext = &dedicated_reqs;
      VkImageMemoryRequirementsInfo2 reqs_info {VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2};
      reqs_info.image = image;
      table->vkGetImageMemoryRequirements2(device, &reqs_info, &reqs2);
      VkMemoryRequirements &reqs = reqs2.memoryRequirements;
      if ((info.flags & VK_IMAGE_CREATE_ALIAS_BIT) && reqs.alignment < 0x10000) {
        reqs.alignment = 0x10000;
      }
      const MemoryTypeFlags type_flags = image_memory_type_flags(info.domain, info.usage);
      int type = find_memory_type(type_flags.required, reqs.memoryTypeBits);
      if (type < 0) {
        type = find_memory_type(type_flags.fallback, reqs.memoryTypeBits);
      }
      if (type < 0) {
        return fail_memory("Failed to find memory type.");
      }
      const bool device_local = mem_props.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
      if (linear && !(info.misc & IMAGE_MISC_LINEAR_IMAGE_IGNORE_DEVICE_LOCAL_BIT) && !device_local) {
        return fail_memory(nullptr);
      }
      MemoryMode mode = MemoryMode::DeviceOptimal;
      if (linear) {
        mode = info.domain == ImageDomain::LinearDevice ? MemoryMode::DeviceOptimal : MemoryMode::HostMapped;
      } else if (external) {
        mode = MemoryMode::External;
      } else if ((info.usage & 0x38) && options.memory_priority && features->supports_memory_budget) {
        mode = MemoryMode::DeviceOptimalHigh;
      }
      {
        std::lock_guard lk {memory_lock};
        Allocator *types = allocator.get_allocator(std::uint32_t(type));
        DedicatedRule rule;
        rule.driver_requires = dedicated_reqs.requiresDedicatedAllocation;
        rule.driver_prefers = dedicated_reqs.prefersDedicatedAllocation;
        rule.external = external;
        rule.size = reqs.size;
        rule.prefer_dedicated_for_large_images = options.prefer_dedicated_large_images;
        const bool wants_host = mode == MemoryMode::HostMapped;
        const bool ok = image_wants_dedicated(info.misc, rule)
                          ? types->allocate_dedicated(reqs.size, mode, allocation, VK_OBJECT_TYPE_IMAGE, reinterpret_cast<std::uint64_t>(image),
                                                      external ? &info.external : nullptr, wants_host)
                          : types->suballocate(reqs.size, reqs.alignment, mode, allocation);
        if (!ok) {
          Util::log_error("Failed to allocate image memory (type %u, size: %u).", unsigned(type), unsigned(reqs.size));
          return fail_memory(nullptr);
        }
        if (external && info.external.handle < 0) {
          allocation.export_type = info.external.memory_handle_type;
        }
      }
      if (table->vkBindImageMemory(device, image, allocation.memory, allocation.offset) != VK_SUCCESS) {
        release_memory();
        return fail_memory("Failed to bind image memory.");
      }
    }

    // 11. Default views.
    ImageViewSet views;
    if (image_wants_default_views(info.usage, info.misc)) {
      const ViewedImage viewed = viewed_image(info);
      view_request.per_level = (info.misc & IMAGE_MISC_CREATE_PER_MIP_LEVEL_VIEWS_BIT) && info.levels > 1;
      DeviceViewCaps caps;
      VkFormatProperties3 props = typed_struct<VkFormatProperties3>(VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3);
      get_format_properties(info.format, props);
      caps.format_has_storage = props.optimalTilingFeatures & VK_FORMAT_FEATURE_2_STORAGE_IMAGE_BIT;
      std::string error;
      const auto plan = plan_default_views(viewed, view_request, caps, error);
      if (!plan || !objects || !create_image_views(device, objects->fn(), image, *plan, VK_NULL_HANDLE, views)) {
        if (!error.empty()) {
          Util::log_error("%s", error.c_str());
        }
        release_memory();
        table->vkDestroyImage(device, image, nullptr);
        return {};
      }
    }

    // 12. The object.
    if (info.usage & IMAGE_USAGE_HOST_TRANSFER) {
      if (info.initial_layout != VK_IMAGE_LAYOUT_UNDEFINED) {
        info.initial_layout = VK_IMAGE_LAYOUT_GENERAL;
      }
      info.layout_type = ImageLayoutType::General;
    }
    ImageHandle handle(new Image(this, image, allocation, info, views, allocate_cookie()));

    // 13. First layout or contents; the image is released with its views
    // and memory when this fails.
    if (!record_image_contents(*handle, start_layout, contents, queues)) {
      return {};
    }

    // 14. A successful import owns the descriptor (the driver holds the
    // allocator's duplicate of a DMA-BUF); on failure it stays the caller's.
    if (external && info.external.handle >= 0) {
      const auto t = info.external.memory_handle_type;
      if (t != VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT && t != VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32_KMT_BIT &&
          t != VK_EXTERNAL_MEMORY_HANDLE_TYPE_D3D11_TEXTURE_KMT_BIT) {
        ::close(info.external.handle);
      }
    }
    return handle;
  }

  bool Device::record_image_contents(Image &image, VkImageLayout start_layout, const InitialImageBuffer *contents, const ImageQueues &queues) {
    const ImageCreateInfo &info = image.get_create_info();
    const bool general = info.layout_type == ImageLayoutType::General;
    const VkImageAspectFlags aspect = format_to_aspect_mask(info.format);
    const VkImageSubresourceRange whole {aspect, 0, info.levels, 0, info.layers};
    const bool mips = info.misc & IMAGE_MISC_GENERATE_MIPS_BIT;

    std::uint32_t consumers = 0;
    if (queues.graphics_transition) {
      consumers |= 1u << QUEUE_INDEX_GRAPHICS;
    }
    if (queues.queue_misc & IMAGE_MISC_CONCURRENT_QUEUE_ASYNC_COMPUTE_BIT) {
      consumers |= 1u << QUEUE_INDEX_COMPUTE;
    }
    if (info.misc & IMAGE_MISC_CONCURRENT_QUEUE_ASYNC_TRANSFER_BIT) {
      consumers |= 1u << QUEUE_INDEX_TRANSFER;
    }
    if (info.misc & IMAGE_MISC_CONCURRENT_QUEUE_VIDEO_DECODE_BIT) {
      consumers |= 1u << QUEUE_INDEX_VIDEO_DECODE;
    }
    if (info.misc & IMAGE_MISC_CONCURRENT_QUEUE_VIDEO_ENCODE_BIT) {
      consumers |= 1u << QUEUE_INDEX_VIDEO_ENCODE;
    }

    auto barrier = [&](CommandBuffer &cmd, VkImageLayout from, VkImageLayout to, VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access,
                       VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access) {
      VkImageMemoryBarrier2 b {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
      b.srcStageMask = src_stage;
      b.srcAccessMask = src_access;
      b.dstStageMask = dst_stage;
      b.dstAccessMask = dst_access;
      b.oldLayout = from;
      b.newLayout = to;
      b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      b.image = image.get_image();
      b.subresourceRange = whole;
      VkDependencyInfo dep {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
      dep.imageMemoryBarrierCount = 1;
      dep.pImageMemoryBarriers = &b;
      cmd.record_dependency(dep);
    };

    if (!contents) {
      if (info.initial_layout == VK_IMAGE_LAYOUT_UNDEFINED) {
        return true;
      }
      unsigned queue = QUEUE_INDEX_GRAPHICS;
      if (!queues.graphics_transition) {
        for (unsigned q = QUEUE_INDEX_COMPUTE; q < QUEUE_INDEX_COUNT; ++q) {
          if (queues.queue_misc & queue_bits[q]) {
            queue = q;
            break;
          }
        }
      }
      auto cmd = acquire_command_buffer(queue);
      if (!cmd) {
        return false;
      }
      barrier(*cmd, start_layout, info.initial_layout, VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_NONE, 0);
      return submit_staging(cmd, consumers);
    }

    if ((info.usage & IMAGE_USAGE_HOST_TRANSFER) && contents->host && contents->host_size) {
      return write_image_from_host(image, *contents, queues, consumers);
    }

    BufferHandle source = contents->buffer;
    if (!source) {
      if (!contents->host || !contents->host_size) {
        Util::log_error("Must specifiy either host scratch or buffer.");
        return false;
      }
      BufferCreateInfo staging;
      staging.domain = BufferDomain::Host;
      staging.size = contents->host_size;
      staging.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
      source = create_buffer(staging, contents->host);
      if (!source) {
        return false;
      }
    }

    auto transfer = request_command_buffer(CommandBuffer::Type::AsyncTransfer);
    if (!transfer) {
      return false;
    }
    const VkImageLayout copy_layout = general ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier(*transfer, VK_IMAGE_LAYOUT_UNDEFINED, copy_layout, VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_COPY_BIT,
            VK_ACCESS_2_TRANSFER_WRITE_BIT);
    transfer->begin_region("copy-image-to-gpu");
    table->vkCmdCopyBufferToImage(transfer->get_command_buffer(), source->get_buffer(), image.get_image(), copy_layout,
                                  std::uint32_t(contents->regions.size()), contents->regions.data());
    transfer->add_string_checkpoint("copy-buffer-to-image");
    transfer->end_region();
    source.reset();

    if (!mips) {
      barrier(*transfer, copy_layout, info.initial_layout, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
              (info.misc & IMAGE_MISC_CONCURRENT_QUEUE_ASYNC_TRANSFER_BIT) ? VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT : VK_PIPELINE_STAGE_2_NONE,
              (info.misc & IMAGE_MISC_CONCURRENT_QUEUE_ASYNC_TRANSFER_BIT) ? VK_ACCESS_2_MEMORY_READ_BIT : 0);
      return submit_staging(transfer, consumers);
    }

    auto generic = request_command_buffer(CommandBuffer::Type::Generic);
    if (!generic) {
      submit_staging(transfer, 1u << QUEUE_INDEX_GRAPHICS);
      return false;
    }
    if (!submit_staging(transfer, 1u << QUEUE_INDEX_GRAPHICS)) {
      return false;
    }
    record_image_mips(*generic, image, queues, false);
    return submit_staging(generic, consumers);
  }

  bool Device::write_image_from_host(Image &image, const InitialImageBuffer &contents, const ImageQueues &queues, std::uint32_t consumers) {
    const ImageCreateInfo &info = image.get_create_info();
    newer::HostImageLayoutTransitionInfo transition;
    transition.image = image.get_image();
    transition.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    transition.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    transition.subresourceRange = {format_to_aspect_mask(info.format), 0, info.levels, 0, info.layers};
    if (table->vkTransitionImageLayout(device, 1, &transition) != VK_SUCCESS) {
      Util::log_error("Failed to transition image layout on the host.");
      return false;
    }
    std::vector<newer::MemoryToImageCopy> regions(contents.regions.size());
    for (std::size_t i = 0; i < regions.size(); ++i) {
      const VkBufferImageCopy &r = contents.regions[i];
      regions[i].pHostPointer = static_cast<const std::uint8_t *>(contents.host) + r.bufferOffset;
      regions[i].memoryRowLength = r.bufferRowLength;
      regions[i].memoryImageHeight = r.bufferImageHeight;
      regions[i].imageSubresource = r.imageSubresource;
      regions[i].imageOffset = r.imageOffset;
      regions[i].imageExtent = r.imageExtent;
    }
    newer::CopyMemoryToImageInfo copy;
    copy.flags = 0;
    copy.dstImage = image.get_image();
    copy.dstImageLayout = VK_IMAGE_LAYOUT_GENERAL;
    copy.regionCount = std::uint32_t(regions.size());
    copy.pRegions = regions.data();
    if (table->vkCopyMemoryToImage(device, &copy) != VK_SUCCESS) {
      Util::log_error("Failed to copy memory to image on the host.");
      return false;
    }
    if (!(info.misc & IMAGE_MISC_GENERATE_MIPS_BIT)) {
      return true;
    }
    auto generic = request_command_buffer(CommandBuffer::Type::Generic);
    if (!generic) {
      return false;
    }
    record_image_mips(*generic, image, queues, true);
    return submit_staging(generic, consumers);
  }

  void Device::record_image_mips(CommandBuffer &cmd, const Image &image, const ImageQueues &queues, bool level0_general) {
    const ImageCreateInfo &info = image.get_create_info();
    cmd.begin_region("mipgen");
    MipGeneration gen;
    gen.image = image.get_image();
    gen.extent = {info.width, info.height, info.depth};
    gen.levels = info.levels;
    gen.layers = info.layers;
    gen.aspect = format_to_aspect_mask(info.format);
    gen.general = info.layout_type == ImageLayoutType::General;
    gen.level0_general = level0_general;
    gen.final_layout = info.initial_layout;
    gen.graphics_consumer = queues.graphics_transition;
    record_mip_generation(cmd.get_command_buffer(), objects->fn(), gen);
    cmd.end_region();
  }

  ImageViewHandle Device::create_image_view(const ImageViewCreateInfo &info) {
    if (!info.image || !objects) {
      return {};
    }
    Image &image = *info.image;
    const ViewedImage viewed = viewed_image(image.get_create_info());
    const ViewDesc base = resolve_image_view(viewed, info);
    ViewRequest request;
    request.base = &base;
    DeviceViewCaps caps;
    VkFormatProperties3 props = typed_struct<VkFormatProperties3>(VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3);
    get_format_properties(base.format, props);
    caps.format_has_storage = props.optimalTilingFeatures & VK_FORMAT_FEATURE_2_STORAGE_IMAGE_BIT;
    std::string error;
    const auto plan = plan_default_views(viewed, request, caps, error);
    if (!plan) {
      if (!error.empty()) {
        Util::log_error("%s", error.c_str());
      }
      return {};
    }
    ImageViewSet views;
    if (!create_image_views(device, objects->fn(), image.get_image(), *plan, VK_NULL_HANDLE, views)) {
      return {};
    }
    ImageViewCreateInfo resolved = info;
    resolved.format = base.format;
    image.add_reference();
    return ImageViewHandle(new ImageView(this, ImageHandle(&image), resolved, views, allocate_cookie()));
  }

  SamplerHandle Device::create_sampler(const SamplerCreateInfo &info) {
    if (!objects) {
      return {};
    }
    const VkSampler sampler = create_vk_sampler(device, objects->fn(), info);
    if (sampler == VK_NULL_HANDLE) {
      return {};
    }
    return SamplerHandle(new Sampler(this, sampler, info, allocate_cookie()));
  }

}  // namespace Vulkan
