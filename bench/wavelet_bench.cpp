// The wavelet device layer against bare Vulkan calls on lavapipe, in the
// same run: one trivial dispatch acquired, recorded, submitted, waited and
// advanced; one frame of the ring (acquire, end, flush, advance) against a
// bare pool reset, begin/end, vkQueueSubmit2 and timeline wait. Lavapipe
// gives ratios only; absolute figures need a real GPU. Also: device memory
// of 256 B to 64 KiB through the class allocators against bare
// vkAllocateMemory/vkFreeMemory of the same sizes; recording 1000
// dispatches with changing push constants through the layer's dispatch
// against bare vkCmdPushConstants + vkCmdDispatch; a 256×256 image with
// data and generated mips, made, used once and released, against bare
// Vulkan doing the same.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "wavelet_bench_device.h"

namespace {
#include "squares.comp.spv.h"
}  // namespace

namespace {

  using wavelet_bench::bare_t;
  using wavelet_bench::bench_device_t;

  bench_device_t *shared_device() {
    static std::unique_ptr<bench_device_t> d = [] {
      auto p = std::make_unique<bench_device_t>();
      return p->open({std::begin(wavelet_squares_spirv), std::end(wavelet_squares_spirv)}, 256, Vulkan::BufferDomain::Host) ? std::move(p) : nullptr;
    }();
    return d.get();
  }

  bench_device_t *device_or_skip(benchmark::State &state) {
    auto *d = shared_device();
    if (!d) {
      state.SkipWithError("lavapipe is not available");
    }
    return d;
  }

  // Bare Vulkan beside the layer's device, once that is idle; null (and
  // the benchmark skipped) without lavapipe.
  std::unique_ptr<bare_t> bare_or_skip(benchmark::State &state, bench_device_t *&d) {
    d = device_or_skip(state);
    if (!d) {
      return nullptr;
    }
    d->device->wait_idle();
    return std::make_unique<bare_t>(*d->device);
  }

  void BM_dispatch_layer(benchmark::State &state) {
    auto *d = device_or_skip(state);
    if (!d) {
      return;
    }
    for (auto _ : state) {
      auto cmd = d->device->request_command_buffer();
      d->kernel.bind(cmd->get_command_buffer());
      d->kernel.dispatch(cmd->get_command_buffer(), 64);
      Vulkan::Fence fence;
      d->device->submit(cmd, &fence);
      fence->wait();
      fence.reset();
      d->device->advance_frame_context();
    }
  }
  BENCHMARK(BM_dispatch_layer)->UseRealTime();

  void BM_dispatch_bare(benchmark::State &state) {
    bench_device_t *d = nullptr;
    auto bare = bare_or_skip(state, d);
    if (!bare) {
      return;
    }
    for (auto _ : state) {
      bare->begin();
      d->kernel.bind(bare->cmd);
      d->kernel.dispatch(bare->cmd, 64);
      bare->submit_and_wait();
    }
  }
  BENCHMARK(BM_dispatch_bare)->UseRealTime();

  void BM_ring_frame_layer(benchmark::State &state) {
    auto *d = device_or_skip(state);
    if (!d) {
      return;
    }
    for (auto _ : state) {
      auto cmd = d->device->request_command_buffer();
      d->device->submit(cmd);
      d->device->flush_frame();
      d->device->advance_frame_context();
    }
  }
  BENCHMARK(BM_ring_frame_layer)->UseRealTime();

  void BM_ring_frame_bare(benchmark::State &state) {
    bench_device_t *d = nullptr;
    auto bare = bare_or_skip(state, d);
    if (!bare) {
      return;
    }
    for (auto _ : state) {
      bare->begin();
      bare->submit_and_wait();
    }
  }
  BENCHMARK(BM_ring_frame_bare)->UseRealTime();

  constexpr std::uint32_t recorded_dispatches = 1000;

  void BM_record_dispatches_layer(benchmark::State &state) {
    auto *d = device_or_skip(state);
    if (!d) {
      return;
    }
    Vulkan::ShaderResourceLayout layout;
    std::memset(&layout, 0, sizeof(layout));
    layout.sets[0].storage_buffer_mask = 1;
    layout.sets[0].array_size[0] = 1;
    layout.push_constant_size = 4;
    Vulkan::Program *program = d->device->get_program(wavelet_squares_spirv, sizeof(wavelet_squares_spirv), &layout);
    if (!program) {
      state.SkipWithError("no program");
      return;
    }
    for (auto _ : state) {
      state.PauseTiming();
      auto cmd = d->device->request_command_buffer();
      cmd->set_program(program);
      cmd->set_storage_buffer(0, 0, *d->out, 0, 256);
      state.ResumeTiming();
      for (std::uint32_t i = 0; i < recorded_dispatches; ++i) {
        const std::uint32_t count = i;
        cmd->push_constants(&count, 0, 4);
        cmd->dispatch(1, 1);
      }
      state.PauseTiming();
      // Dropped unsubmitted: the GPU's work would be the same on both sides
      // and lavapipe's would drown the difference.
      cmd.reset();
      d->device->advance_frame_context();
      state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * recorded_dispatches);
  }
  BENCHMARK(BM_record_dispatches_layer)->UseRealTime();

  void BM_record_dispatches_bare(benchmark::State &state) {
    bench_device_t *d = nullptr;
    auto bare = bare_or_skip(state, d);
    if (!bare) {
      return;
    }
    for (auto _ : state) {
      state.PauseTiming();
      bare->begin();
      d->kernel.bind(bare->cmd);
      state.ResumeTiming();
      for (std::uint32_t i = 0; i < recorded_dispatches; ++i) {
        d->kernel.dispatch(bare->cmd, i);
      }
      state.PauseTiming();
      d->device->get_device_table().vkEndCommandBuffer(bare->cmd);
      state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * recorded_dispatches);
  }
  BENCHMARK(BM_record_dispatches_bare)->UseRealTime();

  // 256 B, 512 B, ... 64 KiB.
  constexpr VkDeviceSize memory_sizes[] = {256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};

  void BM_memory_class_allocators(benchmark::State &state) {
    auto *d = device_or_skip(state);
    if (!d) {
      return;
    }
    Vulkan::DeviceAllocator allocator;
    Vulkan::DeviceAllocatorOptions options;
    allocator.init(d->device->get_device(), &d->device->get_device_table(), d->device->get_memory_properties(), options);
    // Alignment 64 as lavapipe asks of buffers. A warm allocator: one resident allocation keeps the heaps alive, as a
    // running encoder's buffers do.
    Vulkan::DeviceAllocation resident;
    allocator.allocate_for_buffer(256, 16, Vulkan::MemoryMode::DeviceLinear, 0, VK_NULL_HANDLE, resident, nullptr);
    Vulkan::DeviceAllocation held[std::size(memory_sizes)];
    for (auto _ : state) {
      for (std::size_t i = 0; i < std::size(memory_sizes); ++i) {
        held[i] = {};
        if (!allocator.allocate_for_buffer(memory_sizes[i], 64, Vulkan::MemoryMode::DeviceLinear, 0, VK_NULL_HANDLE, held[i], nullptr)) {
          state.SkipWithError("allocation failed");
          return;
        }
      }
      for (auto &a : held) {
        a.release(allocator);
      }
    }
    resident.release(allocator);
    allocator.teardown();
  }
  BENCHMARK(BM_memory_class_allocators)->UseRealTime();

  void BM_memory_bare(benchmark::State &state) {
    auto *d = device_or_skip(state);
    if (!d) {
      return;
    }
    const auto &t = d->device->get_device_table();
    const VkDevice device = d->device->get_device();
    VkDeviceMemory held[std::size(memory_sizes)] {};
    for (auto _ : state) {
      for (std::size_t i = 0; i < std::size(memory_sizes); ++i) {
        VkMemoryAllocateInfo info {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        info.allocationSize = memory_sizes[i];
        info.memoryTypeIndex = 0;
        if (t.vkAllocateMemory(device, &info, nullptr, &held[i]) != VK_SUCCESS) {
          state.SkipWithError("allocation failed");
          return;
        }
      }
      for (auto m : held) {
        t.vkFreeMemory(device, m, nullptr);
      }
    }
  }
  BENCHMARK(BM_memory_bare)->UseRealTime();

  constexpr std::uint32_t image_size = 256;
  constexpr std::uint32_t image_levels = 9;

  const std::vector<std::uint32_t> &checkerboard() {
    static const std::vector<std::uint32_t> texels = [] {
      std::vector<std::uint32_t> t(image_size * image_size);
      for (std::uint32_t i = 0; i < t.size(); ++i) {
        t[i] = ((i ^ (i / image_size)) & 1) ? 0xffffffffu : 0xff000000u;
      }
      return t;
    }();
    return texels;
  }

  void BM_image_with_mips_layer(benchmark::State &state) {
    auto *d = device_or_skip(state);
    if (!d) {
      return;
    }
    Vulkan::ImageCreateInfo info;
    info.width = info.height = image_size;
    info.levels = 0;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    info.misc = Vulkan::IMAGE_MISC_GENERATE_MIPS_BIT | Vulkan::IMAGE_MISC_NO_DEFAULT_VIEWS_BIT;
    info.initial_layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    const Vulkan::ImageInitialData data {checkerboard().data(), 0, 0};
    for (auto _ : state) {
      auto image = d->device->create_image(info, &data);
      // Its first use waits for the upload and the mips.
      auto cmd = d->device->request_command_buffer(Vulkan::CommandBuffer::Type::Generic);
      Vulkan::Fence fence;
      d->device->submit(cmd, &fence);
      if (!image || !fence || !fence->wait()) {
        state.SkipWithError("image creation failed");
        return;
      }
      image.reset();
      fence.reset();
      d->device->advance_frame_context();
    }
  }
  BENCHMARK(BM_image_with_mips_layer)->UseRealTime();

  void BM_image_with_mips_bare(benchmark::State &state) {
    bench_device_t *d = nullptr;
    auto bare = bare_or_skip(state, d);
    if (!bare) {
      return;
    }
    const auto *t = bare->t;
    const VkDevice device = bare->device;
    const auto &props = d->device->get_memory_properties();
    auto memory_for = [&](const VkMemoryRequirements &reqs, VkMemoryPropertyFlags flags) {
      VkMemoryAllocateInfo ai {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
      ai.allocationSize = reqs.size;
      for (std::uint32_t i = 0; i < props.memoryTypeCount; ++i) {
        if ((reqs.memoryTypeBits & (1u << i)) && (props.memoryTypes[i].propertyFlags & flags) == flags) {
          ai.memoryTypeIndex = i;
          break;
        }
      }
      VkDeviceMemory memory = VK_NULL_HANDLE;
      t->vkAllocateMemory(device, &ai, nullptr, &memory);
      return memory;
    };
    auto image_barrier = [&](VkImage image, std::uint32_t level, std::uint32_t count, VkImageLayout from, VkImageLayout to,
                             VkPipelineStageFlags2 src, VkAccessFlags2 src_access, VkPipelineStageFlags2 dst, VkAccessFlags2 dst_access) {
      VkImageMemoryBarrier2 b {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
      b.srcStageMask = src;
      b.srcAccessMask = src_access;
      b.dstStageMask = dst;
      b.dstAccessMask = dst_access;
      b.oldLayout = from;
      b.newLayout = to;
      b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      b.image = image;
      b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, level, count, 0, 1};
      VkDependencyInfo dep {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
      dep.imageMemoryBarrierCount = 1;
      dep.pImageMemoryBarriers = &b;
      t->vkCmdPipelineBarrier2(bare->cmd, &dep);
    };
    const VkDeviceSize bytes = VkDeviceSize(image_size) * image_size * 4;
    for (auto _ : state) {
      VkImageCreateInfo ici {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
      ici.imageType = VK_IMAGE_TYPE_2D;
      ici.format = VK_FORMAT_R8G8B8A8_UNORM;
      ici.extent = {image_size, image_size, 1};
      ici.mipLevels = image_levels;
      ici.arrayLayers = 1;
      ici.samples = VK_SAMPLE_COUNT_1_BIT;
      ici.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
      VkImage image = VK_NULL_HANDLE;
      t->vkCreateImage(device, &ici, nullptr, &image);
      VkMemoryRequirements reqs {};
      t->vkGetImageMemoryRequirements(device, image, &reqs);
      VkDeviceMemory image_memory = memory_for(reqs, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
      t->vkBindImageMemory(device, image, image_memory, 0);

      VkBufferCreateInfo bci {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
      bci.size = bytes;
      bci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
      VkBuffer staging = VK_NULL_HANDLE;
      t->vkCreateBuffer(device, &bci, nullptr, &staging);
      t->vkGetBufferMemoryRequirements(device, staging, &reqs);
      VkDeviceMemory staging_memory = memory_for(reqs, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
      t->vkBindBufferMemory(device, staging, staging_memory, 0);
      void *mapped = nullptr;
      t->vkMapMemory(device, staging_memory, 0, VK_WHOLE_SIZE, 0, &mapped);
      std::memcpy(mapped, checkerboard().data(), bytes);

      bare->begin();
      image_barrier(image, 0, image_levels, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_NONE, 0,
                    VK_PIPELINE_STAGE_2_COPY_BIT | VK_PIPELINE_STAGE_2_BLIT_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
      VkBufferImageCopy region {};
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.imageExtent = {image_size, image_size, 1};
      t->vkCmdCopyBufferToImage(bare->cmd, staging, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
      for (std::uint32_t l = 1; l < image_levels; ++l) {
        image_barrier(image, l - 1, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                      VK_PIPELINE_STAGE_2_COPY_BIT | VK_PIPELINE_STAGE_2_BLIT_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_BLIT_BIT,
                      VK_ACCESS_2_TRANSFER_READ_BIT);
        const std::int32_t src = std::int32_t(image_size >> (l - 1)), dst = std::int32_t(image_size >> l);
        VkImageBlit blit {};
        blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, l - 1, 0, 1};
        blit.srcOffsets[1] = {src, src, 1};
        blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, l, 0, 1};
        blit.dstOffsets[1] = {dst, dst, 1};
        t->vkCmdBlitImage(bare->cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit,
                          VK_FILTER_LINEAR);
      }
      image_barrier(image, image_levels - 1, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                    VK_PIPELINE_STAGE_2_BLIT_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_BLIT_BIT, 0);
      image_barrier(image, 0, image_levels, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                    VK_PIPELINE_STAGE_2_BLIT_BIT, 0, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT);
      bare->submit_and_wait();

      t->vkDestroyBuffer(device, staging, nullptr);
      t->vkFreeMemory(device, staging_memory, nullptr);
      t->vkDestroyImage(device, image, nullptr);
      t->vkFreeMemory(device, image_memory, nullptr);
    }
  }
  BENCHMARK(BM_image_with_mips_bare)->UseRealTime();

}  // namespace
