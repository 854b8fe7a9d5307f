// Device set-up from the context, the stock samplers, calibration,
// buffers and teardown.
#include "wavelet/device.h"

#include <algorithm>
#include <cstring>

#include "wavelet/vantile_log.h"

namespace Vulkan {

  namespace {
    thread_local unsigned thread_index_tls = ~0u;
  }  // namespace

  unsigned current_thread_index() {
    if (thread_index_tls == ~0u) {
      Util::log_error("Thread does not exist in thread manager or is not the main thread.");
      return 0;
    }
    return thread_index_tls;
  }

  void set_current_thread_index(unsigned index) {
    thread_index_tls = index;
  }

  Device::Device() = default;

  Device::~Device() {
    if (device == VK_NULL_HANDLE) {
      return;
    }
    breadcrumbs.marker_buffer.reset();
    {
      // Waits never submitted: their semaphores go to the frame context.
      std::lock_guard lk {lock};
      for (unsigned t = QUEUE_INDEX_COUNT; t-- > 0;) {
        for (auto &w : pending_waits[t]) {
          release_holder_locked(w.holder);
        }
        pending_waits[t].clear();
      }
    }
    wait_idle();
    for (auto &interval : timestamp_intervals) {
      Util::log_info("Timestamp tag report: %s", interval->get_tag().c_str());
      if (interval->get_total_frame_iterations()) {
        Util::log_info("  %.3f ms / iteration", interval->get_time_per_iteration() * 1000.0);
        Util::log_info("  %.3f ms / frame context", interval->get_time_per_frame_context() * 1000.0);
        Util::log_info("  %.3f iterations / frame context", interval->get_iterations_per_frame_context());
      }
    }
    {
      std::lock_guard lk {lock};
      for (auto &pool : block_pools) {
        pool.free_blocks.clear();
      }
    }
    release_frame_contexts();
    objects.reset();
    stock_samplers = {};
    for (VkFence f : fence_cache) {
      table->vkDestroyFence(device, f, nullptr);
    }
    for (VkSemaphore s : semaphore_cache) {
      table->vkDestroySemaphore(device, s, nullptr);
    }
    for (VkSemaphore s : timeline_semaphores) {
      if (s != VK_NULL_HANDLE) {
        table->vkDestroySemaphore(device, s, nullptr);
      }
    }
    std::lock_guard lk {memory_lock};
    allocator.teardown();
  }

  void Device::release_frame_contexts() {
    std::lock_guard lk {lock};
    per_frame.clear();
  }

  bool Device::init_from_context(GpuContext *ctx, const ContextOptions &opts) {
    bool ok = true;
    context = ctx;
    options = opts;
    set_current_thread_index(0);
    instance = ctx->get_instance();
    gpu = ctx->get_gpu();
    device = ctx->get_device();
    table = &ctx->device_table();
    features = &ctx->get_features();
    queue_info = ctx->get_queue_info();
    timestamp_valid_bits = ctx->get_timestamp_valid_bits();
    gpu_props = ctx->get_gpu_props();
    mem_props = ctx->get_mem_props();

    WorkaroundInputs inputs;
    inputs.vendor_id = gpu_props.vendorID;
    inputs.driver_version = gpu_props.driverVersion;
    inputs.driver_id = features->driver_id;
    const auto tools = features->supports_tooling_info ? query_attached_tools(gpu, ctx->instance_table().vkGetPhysicalDeviceToolProperties)
                                                       : std::vector<VkPhysicalDeviceToolProperties> {};
    workarounds = decide_workarounds(inputs, tools, debug_markers_wanted);

    if (features->vk12.timelineSemaphore) {
      for (unsigned i = 0; i < QUEUE_INDEX_COUNT; ++i) {
        VkSemaphoreTypeCreateInfo type {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
        type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
        VkSemaphoreCreateInfo info {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        info.pNext = &type;
        if (table->vkCreateSemaphore(device, &info, nullptr, &timeline_semaphores[i]) != VK_SUCCESS) {
          Util::log_error("Failed to create timeline semaphore.");
          timeline_semaphores[i] = VK_NULL_HANDLE;
          ok = false;
        }
      }
      // Without every timeline the device waits on fences instead: a null
      // semaphore is never waited on or signalled.
      if (!ok) {
        for (auto &s : timeline_semaphores) {
          if (s != VK_NULL_HANDLE) {
            table->vkDestroySemaphore(device, s, nullptr);
            s = VK_NULL_HANDLE;
          }
        }
      }
    }

    {
      std::unique_lock lk {lock};
      cond.wait(lk, [&] { return outstanding == 0; });
      wait_idle_locked();
      per_frame.clear();
      for (unsigned i = 0; i < 2; ++i) {
        per_frame.push_back(std::make_unique<PerFrame>(*this, i));
      }
    }

    {
      std::lock_guard lk {memory_lock};
      DeviceAllocatorOptions memory_options;
      memory_options.memory_budget = features->supports_memory_budget;
      memory_options.memory_priority = options.memory_priority && features->memory_priority.memoryPriority;
      memory_options.device_address = features->vk12.bufferDeviceAddress;
      memory_options.prefer_dedicated_large = options.prefer_dedicated_large_images;
      memory_options.gpu = gpu;
      memory_options.get_memory_properties2 = context->instance_table().vkGetPhysicalDeviceMemoryProperties2;
      allocator.init(device, table, mem_props, memory_options);
    }
    const auto &limits = gpu_props.limits;
    block_pools[BLOCK_POOL_VERTEX] = {4096, 16, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, 256, {}};
    block_pools[BLOCK_POOL_INDEX] = {4096, 16, VK_BUFFER_USAGE_INDEX_BUFFER_BIT, 256, {}};
    block_pools[BLOCK_POOL_UNIFORM] = {262144, std::max<VkDeviceSize>(16, limits.minUniformBufferOffsetAlignment),
                                       VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, 64, {}};
    block_pools[BLOCK_POOL_STAGING] = {65536,
                                       std::max<VkDeviceSize>({16, limits.optimalBufferCopyOffsetAlignment, limits.minStorageBufferOffsetAlignment}),
                                       VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, 32, {}};

    init_breadcrumbs(ok);
    init_objects();
    create_stock_samplers();
    init_calibration();
    return ok;
  }

  void Device::create_stock_samplers() {
    struct stock_t {
      VkFilter filter;
      VkSamplerMipmapMode mip;
      VkSamplerAddressMode address;
      bool anisotropy;
      bool compare;
    };
    constexpr auto clamp = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    constexpr auto repeat = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    constexpr std::array<stock_t, 10> stock {{
      {VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, clamp, false, false},
      {VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST, clamp, false, false},
      {VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, clamp, false, false},
      {VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, repeat, false, false},
      {VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST, repeat, false, false},
      {VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, repeat, false, false},
      {VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, clamp, false, true},
      {VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST, clamp, false, true},
      {VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, clamp, true, false},
      {VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, repeat, true, false},
    }};
    const bool anisotropy = context->get_enabled_core_features().samplerAnisotropy;
    for (unsigned i = 0; i < stock.size(); ++i) {
      const auto &s = stock[i];
      VkSamplerCreateInfo info {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
      info.magFilter = info.minFilter = s.filter;
      info.mipmapMode = s.mip;
      info.addressModeU = info.addressModeV = info.addressModeW = s.address;
      info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
      info.maxLod = 1000.0f;
      info.maxAnisotropy = 1.0f;
      if (s.anisotropy && anisotropy) {
        info.anisotropyEnable = VK_TRUE;
        info.maxAnisotropy = std::min(gpu_props.limits.maxSamplerAnisotropy, 8.0f);
      }
      if (s.compare) {
        info.compareEnable = VK_TRUE;
        info.compareOp = VK_COMPARE_OP_GREATER_OR_EQUAL;
      }
      stock_samplers[i] = objects ? objects->get_immutable_sampler(info) : nullptr;
      stock_sampler_anisotropy[i] = info.anisotropyEnable ? info.maxAnisotropy : 0.0f;
    }
  }

  void Device::init_calibration() {
    calibration_usable = false;
    host_time_domain = VK_TIME_DOMAIN_DEVICE_EXT;
    const auto &it = context->instance_table();
    if (!features->supports_calibrated_timestamps || !it.vkGetPhysicalDeviceCalibrateableTimeDomains || !table->vkGetCalibratedTimestampsEXT) {
      return;
    }
    std::uint32_t count = 0;
    if (it.vkGetPhysicalDeviceCalibrateableTimeDomains(gpu, &count, nullptr) != VK_SUCCESS) {
      return;
    }
    std::vector<VkTimeDomainEXT> domains(count);
    if (it.vkGetPhysicalDeviceCalibrateableTimeDomains(gpu, &count, domains.data()) != VK_SUCCESS) {
      return;
    }
    domains.resize(count);
    auto has = [&](VkTimeDomainEXT d) {
      return std::find(domains.begin(), domains.end(), d) != domains.end();
    };
    if (!has(VK_TIME_DOMAIN_DEVICE_EXT)) {
      return;
    }
    if (!has(VK_TIME_DOMAIN_CLOCK_MONOTONIC_EXT)) {
      Util::log_error("Could not find a suitable time domain for calibrated timestamps.");
      return;
    }
    host_time_domain = VK_TIME_DOMAIN_CLOCK_MONOTONIC_EXT;
    calibration_usable = true;
    if (!sample_calibrated_timestamps()) {
      calibration_usable = false;
    }
  }

  bool Device::sample_calibrated_timestamps() {
    if (host_time_domain == VK_TIME_DOMAIN_DEVICE_EXT) {
      return false;
    }
    VkCalibratedTimestampInfoEXT infos[2] = {{VK_STRUCTURE_TYPE_CALIBRATED_TIMESTAMP_INFO_EXT}, {VK_STRUCTURE_TYPE_CALIBRATED_TIMESTAMP_INFO_EXT}};
    infos[0].timeDomain = host_time_domain;
    infos[1].timeDomain = VK_TIME_DOMAIN_DEVICE_EXT;
    std::uint64_t values[2] = {};
    std::uint64_t deviation = 0;
    if (table->vkGetCalibratedTimestampsEXT(device, 2, infos, values, &deviation) != VK_SUCCESS) {
      Util::log_error("Failed to get calibrated timestamps.");
      host_time_domain = VK_TIME_DOMAIN_DEVICE_EXT;
      calibration_usable = false;
      return false;
    }
    calibration_host = values[0];
    calibration_device = values[1];
    calibration_samples++;
    return true;
  }

  // ---- programs ---------------------------------------------------------------

  void Device::init_objects() {
    ObjectFunctions functions;
    if (!functions.load(device, context->instance_table().vkGetDeviceProcAddr)) {
      Util::log_error("Failed to load the object functions.");
      return;
    }
    ObjectDeviceInfo info;
    info.descriptor_indexing = features->vk12.descriptorIndexing;
    info.push_descriptors = features->supports_push_descriptor;
    info.subgroups.size_control = features->vk13.subgroupSizeControl;
    info.subgroups.full_compute_subgroups = features->vk13.computeFullSubgroups;
    info.subgroups.min_size = features->props13.minSubgroupSize;
    info.subgroups.max_size = features->props13.maxSubgroupSize;
    info.subgroups.compute_accepts_required_size = features->props13.requiredSubgroupSizeStages & VK_SHADER_STAGE_COMPUTE_BIT;
    info.frame_context_count = unsigned(per_frame.size());
    info.thread_index_count = num_thread_indices;
    objects = std::make_unique<ObjectCaches>(device, functions, info);
  }

  Program *Device::get_program(const std::uint32_t *code, std::size_t size, const ShaderResourceLayout *layout) {
    return objects ? objects->get_program(code, size, layout) : nullptr;
  }

  // ---- buffers ------------------------------------------------------------

  int Device::find_memory_type(BufferDomain domain, std::uint32_t type_bits) const {
    return Vulkan::find_memory_type(mem_props, domain, type_bits, features->supports_buffer_marker,
                                    gpu_props.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, workarounds.force_host_cached);
  }

  BufferHandle Device::create_buffer(const BufferCreateInfo &in, const void *initial) {
    if (initial && (in.misc & BUFFER_MISC_ZERO_INITIALIZE_BIT)) {
      Util::log_error("Cannot initialize buffer with data and clear.");
      return {};
    }
    if ((in.misc & BUFFER_MISC_EXTERNAL_MEMORY_BIT) && in.domain != BufferDomain::Device) {
      Util::log_error("When using external memory, must be Device domain.");
      return {};
    }
    if (in.size == 0) {
      Util::log_error("Cannot create a buffer of size 0.");
      return {};
    }

    VkBufferCreateInfo info {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.pNext = in.pnext;
    info.size = in.size;
    info.usage = static_cast<VkBufferUsageFlags>(in.usage | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    if (features->vk12.bufferDeviceAddress) {
      info.usage |= VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    }
    std::vector<std::uint32_t> families;
    for (auto f : queue_info.family_indices) {
      if (f != no_queue_family && std::find(families.begin(), families.end(), f) == families.end()) {
        families.push_back(f);
      }
    }
    if (families.size() >= 2) {
      info.sharingMode = VK_SHARING_MODE_CONCURRENT;
      info.queueFamilyIndexCount = static_cast<std::uint32_t>(families.size());
      info.pQueueFamilyIndices = families.data();
    }
    const bool external = in.misc & BUFFER_MISC_EXTERNAL_MEMORY_BIT;
    VkExternalMemoryBufferCreateInfo external_info {VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO};
    if (external) {
      if (!features->supports_external) {
        Util::log_error("External memory not supported.");
        return {};
      }
      VkPhysicalDeviceExternalBufferInfo query {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_BUFFER_INFO};
      query.usage = info.usage;
      query.handleType = VkExternalMemoryHandleTypeFlagBits(in.external.memory_handle_type);
      VkExternalBufferProperties answer {VK_STRUCTURE_TYPE_EXTERNAL_BUFFER_PROPERTIES};
      context->instance_table().vkGetPhysicalDeviceExternalBufferProperties(gpu, &query, &answer);
      const auto features_of_type = answer.externalMemoryProperties.externalMemoryFeatures;
      if (in.external.handle >= 0 && !(features_of_type & VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT)) {
        Util::log_error("Attempting to import with handle type #%x, but it is not supported.", in.external.memory_handle_type);
        return {};
      }
      if (in.external.handle < 0 && !(features_of_type & VK_EXTERNAL_MEMORY_FEATURE_EXPORTABLE_BIT)) {
        Util::log_error("Attempting to export with handle type #%x, but it is not supported.", in.external.memory_handle_type);
        return {};
      }
      external_info.handleTypes = in.external.memory_handle_type;
      external_info.pNext = info.pNext;
      info.pNext = &external_info;
    }

    VkBuffer buffer = VK_NULL_HANDLE;
    if (table->vkCreateBuffer(device, &info, nullptr, &buffer) != VK_SUCCESS) {
      return {};
    }

    VkMemoryRequirements reqs {};
    table->vkGetBufferMemoryRequirements(device, buffer, &reqs);
    reqs.alignment = std::max<VkDeviceSize>({reqs.alignment, 16, gpu_props.limits.nonCoherentAtomSize});
    if (in.allocation_requirements.size) {
      reqs.size = std::max(reqs.size, in.allocation_requirements.size);
      reqs.alignment = std::max(reqs.alignment, in.allocation_requirements.alignment);
      reqs.memoryTypeBits &= in.allocation_requirements.memory_type_bits;
    }
    const int type = find_memory_type(in.domain, reqs.memoryTypeBits);
    if (type < 0) {
      Util::log_error("Failed to find memory type.");
      table->vkDestroyBuffer(device, buffer, nullptr);
      return {};
    }
    MemoryMode mode = MemoryMode::HostMapped;
    if (external) {
      mode = MemoryMode::External;
    } else if (in.domain == BufferDomain::Device) {
      mode = (in.usage & 0x28) && options.memory_priority && features->supports_memory_budget ? MemoryMode::DeviceLinearHigh : MemoryMode::DeviceLinear;
    } else if (in.domain == BufferDomain::LinkedDeviceHostPreferDevice) {
      mode = MemoryMode::DeviceLinear;
    }

    DeviceAllocation allocation;
    {
      std::lock_guard lk {memory_lock};
      if (!allocator.allocate_for_buffer(reqs.size, reqs.alignment, mode, std::uint32_t(type), buffer, allocation,
                                         external ? &in.external : nullptr)) {
        BufferDomain fallback = in.domain;
        if (external) {
          Util::log_error("Failed to export / import buffer memory.");
          table->vkDestroyBuffer(device, buffer, nullptr);
          return {};
        }
        if (in.domain == BufferDomain::LinkedDeviceHost) {
          Util::log_warn("Exhausted LinkedDeviceHost memory, falling back to host.");
          fallback = BufferDomain::Host;
        } else if (in.domain == BufferDomain::LinkedDeviceHostPreferDevice) {
          Util::log_warn("Exhausted LinkedDeviceHostPreferDevice memory, falling back to device.");
          fallback = BufferDomain::Device;
        }
        const int second = fallback != in.domain ? find_memory_type(fallback, reqs.memoryTypeBits) : -1;
        if (second < 0 || !allocator.allocate_for_buffer(reqs.size, reqs.alignment, mode, std::uint32_t(second), buffer, allocation, nullptr)) {
          Util::log_error("Failed to allocate fallback memory.");
          table->vkDestroyBuffer(device, buffer, nullptr);
          return {};
        }
      }
    }
    if (table->vkBindBufferMemory(device, buffer, allocation.memory, allocation.offset) != VK_SUCCESS) {
      std::lock_guard lk {memory_lock};
      allocation.release(allocator);
      table->vkDestroyBuffer(device, buffer, nullptr);
      return {};
    }

    BufferCreateInfo recorded = in;
    recorded.usage |= VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    BufferHandle handle(new Buffer(this, buffer, allocation, recorded, allocate_cookie()));
    if (features->vk12.bufferDeviceAddress && table->vkGetBufferDeviceAddress) {
      VkBufferDeviceAddressInfo ai {VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
      ai.buffer = buffer;
      handle->set_device_address(table->vkGetBufferDeviceAddress(device, &ai));
    }
    if ((initial || (in.misc & BUFFER_MISC_ZERO_INITIALIZE_BIT)) && !fill_buffer_initial(*handle, in, initial)) {
      return {};
    }
    return handle;
  }

  bool Device::fill_buffer_initial(Buffer &buffer, const BufferCreateInfo &in, const void *initial) {
    const auto &a = buffer.get_allocation();
    const auto flags = mem_props.memoryTypes[a.memory_type].propertyFlags;
    if ((flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) && a.host_pointer()) {
      if (initial) {
        std::memcpy(a.host_pointer(), initial, in.size);
      } else {
        std::memset(a.host_pointer(), 0, in.size);
      }
      if (!(flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) {
        const VkDeviceSize atom = std::max<VkDeviceSize>(1, gpu_props.limits.nonCoherentAtomSize);
        VkMappedMemoryRange range {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
        range.memory = a.memory;
        range.offset = a.offset / atom * atom;
        range.size = std::min(a.size, (a.offset + in.size - range.offset + atom - 1) / atom * atom);
        table->vkFlushMappedMemoryRanges(device, 1, &range);
      }
      return true;
    }

    auto cmd = request_command_buffer(CommandBuffer::Type::AsyncTransfer);
    if (!cmd) {
      return false;
    }
    if (initial) {
      BufferCreateInfo staging_info = in;
      staging_info.domain = BufferDomain::Host;
      auto staging = create_buffer(staging_info, initial);
      if (!staging) {
        // The command buffer still has to be closed and counted as submitted.
        submit(cmd);
        return false;
      }
      if (features->supports_debug_utils && table->vkSetDebugUtilsObjectNameEXT) {
        VkDebugUtilsObjectNameInfoEXT name {VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
        name.objectType = VK_OBJECT_TYPE_BUFFER;
        name.objectHandle = reinterpret_cast<std::uint64_t>(staging->get_buffer());
        name.pObjectName = "buffer-upload-staging-buffer";
        table->vkSetDebugUtilsObjectNameEXT(device, &name);
      }
      cmd->begin_region("copy-buffer-staging");
      cmd->copy_whole_buffer(buffer, *staging);
      cmd->end_region();
      std::lock_guard lk {lock};
      counters.staging_copies++;
    } else {
      cmd->begin_region("fill-buffer-staging");
      cmd->fill_buffer(buffer, 0, 0, VK_WHOLE_SIZE);
      cmd->end_region();
    }
    return submit_staging(cmd, (1u << QUEUE_INDEX_GRAPHICS) | (1u << QUEUE_INDEX_COMPUTE));
  }

  void Device::cycle_buffer_block(BufferBlock &block, VkDeviceSize size, unsigned pool_index) {
    std::lock_guard lk {lock};
    cycle_buffer_block_locked(block, size, pool_index);
  }

  void Device::cycle_buffer_block_locked(BufferBlock &block, VkDeviceSize size, unsigned pool_index) {
    auto &pool = block_pools[pool_index];
    {
      if (block.buffer) {
        const auto &a = block.buffer->get_allocation();
        if (block.mapped && !(mem_props.memoryTypes[a.memory_type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) {
          const VkDeviceSize atom = std::max<VkDeviceSize>(1, gpu_props.limits.nonCoherentAtomSize);
          VkMappedMemoryRange range {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
          range.memory = a.memory;
          range.offset = a.offset / atom * atom;
          range.size = std::min(a.size, (a.offset - range.offset + block.size + atom - 1) / atom * atom);
          table->vkFlushMappedMemoryRanges(device, 1, &range);
        }
        if (block.size == pool.block_size) {
          if (block.offset == 0) {
            pool.recycle(std::move(block));
          } else {
            frame().buffer_blocks[pool_index].push_back(std::move(block));
          }
        }
      }
      block = {};
      if (size == 0) {
        return;
      }
      if (pool.block_size >= size && !pool.free_blocks.empty()) {
        block = std::move(pool.free_blocks.back());
        pool.free_blocks.pop_back();
        block.offset = 0;
        block.mapped = block.buffer->get_allocation().host_pointer();
        return;
      }
    }
    // A new block: host memory, so its creation needs no device lock.
    BufferCreateInfo info;
    info.domain = (pool.usage & VK_BUFFER_USAGE_TRANSFER_SRC_BIT) ? BufferDomain::Host : BufferDomain::LinkedDeviceHost;
    info.size = std::max(size, pool.block_size);
    info.usage = pool.usage;
    auto buffer = create_buffer(info);
    if (!buffer) {
      return;
    }
    if (features->supports_debug_utils && table->vkSetDebugUtilsObjectNameEXT) {
      VkDebugUtilsObjectNameInfoEXT name {VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
      name.objectType = VK_OBJECT_TYPE_BUFFER;
      name.objectHandle = reinterpret_cast<std::uint64_t>(buffer->get_buffer());
      name.pObjectName = "chain-allocated-block";
      table->vkSetDebugUtilsObjectNameEXT(device, &name);
    }
    buffer->set_internal_sync_object();
    block.mapped = buffer->get_allocation().host_pointer();
    block.size = info.size;
    block.alignment = pool.alignment;
    block.offset = 0;
    block.buffer = std::move(buffer);
  }

  // ---- deferred destruction ------------------------------------------------

  void Device::destroy_buffer_deferred(Buffer *buffer) {
    {
      std::unique_lock lk {lock, std::defer_lock};
      if (!buffer->is_internal_sync()) {
        lk.lock();
      }
      auto &f = frame();
      f.destroyed_buffers.push_back(buffer->get_buffer());
      f.allocations.push_back(buffer->get_allocation());
    }
    delete buffer;
  }

  void Device::free_memory_deferred(const DeviceAllocation &allocation) {
    std::lock_guard lk {lock};
    frame().allocations.push_back(allocation);
  }

  void Device::destroy_image_deferred(VkImage image) {
    std::lock_guard lk {lock};
    frame().destroyed_images.push_back(image);
  }

  void Device::destroy_image_view_deferred(VkImageView view, const std::array<DescriptorPayloadRef, 4> &payloads) {
    std::lock_guard lk {lock};
    frame().destroyed_image_views.push_back({view, payloads});
  }

  void Device::destroy_sampler_deferred(VkSampler sampler) {
    std::lock_guard lk {lock};
    frame().destroyed_samplers.push_back(sampler);
  }

  void Device::destroy_semaphore_deferred(VkSemaphore semaphore) {
    std::lock_guard lk {lock};
    frame().destroyed_semaphores.push_back(semaphore);
  }

}  // namespace Vulkan

namespace Vulkan {

  QueryPoolResultHandle Device::write_timestamp(VkCommandBuffer cmd, VkPipelineStageFlags2 stage) {
    std::lock_guard lk {lock};
    return frame().timestamp_queries.write_timestamp(cmd, stage);
  }

  void Device::register_time_interval(std::string timeline, QueryPoolResultHandle start, QueryPoolResultHandle end, const std::string &tag) {
    if (!start || !end) {
      return;
    }
    std::lock_guard lk {lock};
    register_time_interval_locked(std::move(timeline), std::move(start), std::move(end), tag);
  }

  void Device::register_time_interval_locked(std::string timeline, QueryPoolResultHandle start, QueryPoolResultHandle end, const std::string &tag) {
    if (!start || !end) {
      return;
    }
    TimestampInterval *interval = nullptr;
    for (auto &i : timestamp_intervals) {
      if (i->get_tag() == tag) {
        interval = i.get();
        break;
      }
    }
    if (!interval) {
      // Newest first, as the report lists them.
      timestamp_intervals.insert(timestamp_intervals.begin(), std::make_unique<TimestampInterval>(tag));
      interval = timestamp_intervals.front().get();
    }
    frame().timestamp_intervals.push_back({std::move(timeline), std::move(start), std::move(end), interval});
  }

  namespace {
    // Formats a shader may read or write as storage images without naming
    // their format, where the device has those features.
    bool storage_without_format_candidate(VkFormat f) {
      switch (f) {
        case VK_FORMAT_R8G8B8A8_UNORM:
        case VK_FORMAT_R8G8B8A8_SNORM:
        case VK_FORMAT_R8G8B8A8_UINT:
        case VK_FORMAT_R8G8B8A8_SINT:
        case VK_FORMAT_R32_UINT:
        case VK_FORMAT_R32_SINT:
        case VK_FORMAT_R32_SFLOAT:
        case VK_FORMAT_R32G32_UINT:
        case VK_FORMAT_R32G32_SINT:
        case VK_FORMAT_R32G32_SFLOAT:
        case VK_FORMAT_R32G32B32A32_UINT:
        case VK_FORMAT_R32G32B32A32_SINT:
        case VK_FORMAT_R32G32B32A32_SFLOAT:
        case VK_FORMAT_R16G16B16A16_UINT:
        case VK_FORMAT_R16G16B16A16_SINT:
        case VK_FORMAT_R16G16B16A16_SFLOAT:
        case VK_FORMAT_R16G16B16A16_UNORM:
        case VK_FORMAT_R16G16B16A16_SNORM:
        case VK_FORMAT_R16G16_SFLOAT:
        case VK_FORMAT_R16G16_UNORM:
        case VK_FORMAT_R16G16_SNORM:
        case VK_FORMAT_R16G16_SINT:
        case VK_FORMAT_R16G16_UINT:
        case VK_FORMAT_B10G11R11_UFLOAT_PACK32:
        case VK_FORMAT_R16_SFLOAT:
        case VK_FORMAT_R16_UNORM:
        case VK_FORMAT_R16_SNORM:
        case VK_FORMAT_R16_SINT:
        case VK_FORMAT_R16_UINT:
        case VK_FORMAT_A2B10G10R10_UNORM_PACK32:
        case VK_FORMAT_A2B10G10R10_UINT_PACK32:
        case VK_FORMAT_R8G8_UNORM:
        case VK_FORMAT_R8G8_SNORM:
        case VK_FORMAT_R8G8_SINT:
        case VK_FORMAT_R8G8_UINT:
        case VK_FORMAT_R8_UNORM:
        case VK_FORMAT_R8_SNORM:
        case VK_FORMAT_R8_SINT:
        case VK_FORMAT_R8_UINT:
          return true;
        default:
          return false;
      }
    }
  }  // namespace

  VkFormatFeatureFlags2 widen_format_features(VkFormat format, VkFormatFeatureFlags features, bool read_without_format, bool write_without_format) {
    VkFormatFeatureFlags2 wide = features;
    if ((features & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT) && storage_without_format_candidate(format)) {
      if (read_without_format) {
        wide |= VK_FORMAT_FEATURE_2_STORAGE_READ_WITHOUT_FORMAT_BIT;
      }
      if (write_without_format) {
        wide |= VK_FORMAT_FEATURE_2_STORAGE_WRITE_WITHOUT_FORMAT_BIT;
      }
    }
    return wide;
  }

  void Device::get_format_properties(VkFormat format, VkFormatProperties3 &props) const {
    const auto &it = context->instance_table();
    VkFormatProperties2 query = typed_struct<VkFormatProperties2>(VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_2);
    if (features->supports_format_feature_flags2) {
      props.sType = VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3;
      query.pNext = &props;
      it.vkGetPhysicalDeviceFormatProperties2(gpu, format, &query);
      return;
    }
    // The caller's own chain, and the 32-bit masks in their 64-bit form.
    query.pNext = props.pNext;
    it.vkGetPhysicalDeviceFormatProperties2(gpu, format, &query);
    const auto &core = context->get_enabled_core_features();
    const bool read = core.shaderStorageImageReadWithoutFormat, write = core.shaderStorageImageWriteWithoutFormat;
    props.linearTilingFeatures = widen_format_features(format, query.formatProperties.linearTilingFeatures, read, write);
    props.optimalTilingFeatures = widen_format_features(format, query.formatProperties.optimalTilingFeatures, read, write);
    props.bufferFeatures = query.formatProperties.bufferFeatures;
  }

}  // namespace Vulkan
