// Shaders, programs, layouts, descriptor sets and compute pipelines made on
// lavapipe under the validation layer, whose log must stay empty.
#include "wavelet/object_caches.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "object_fixture.h"
#include "scaled.comp.spv.h"
#include "square.comp.spv.h"
#include "support/skip.h"

namespace {

  using wavelet_objects_test::lavapipe_device_t;

  // The record of a shader with one storage buffer at set 0, binding 0.
  using wavelet_test::storage_buffer_layout;

  class wavelet_object_caches: public testing::Test {
  protected:
    void SetUp() override {
      WAVELET_REQUIRE_VULKAN();
      ASSERT_EQ(gpu.open(), "");
      caches = std::make_unique<Vulkan::ObjectCaches>(gpu.device, gpu.functions, gpu.info);
    }

    void TearDown() override {
      caches.reset();
      gpu.close();
      EXPECT_EQ(gpu.validation_messages(), "");
    }

    Vulkan::ComputePipelineRequest request_for(Vulkan::Program *program, std::uint64_t hash) {
      Vulkan::ComputePipelineRequest r;
      r.program = program;
      r.layout = program->get_pipeline_layout();
      r.hash = hash;
      return r;
    }

    // Writes set 0 binding 0 through the layout's template, binds and dispatches.
    bool dispatch(Vulkan::Program *program, VkPipeline pipeline, VkBuffer buffer, std::uint32_t groups, const void *push = nullptr, std::uint32_t push_size = 0) {
      Vulkan::PipelineLayout *layout = program->get_pipeline_layout();
      VkDescriptorSet set = layout->get_allocator(0)->take_set(0, 0);
      if (set == VK_NULL_HANDLE) {
        return false;
      }
      std::uint8_t slots[Vulkan::BINDING_SLOT_SIZE] = {};
      const VkDescriptorBufferInfo info {buffer, 0, VK_WHOLE_SIZE};
      std::memcpy(slots, &info, sizeof(info));
      gpu.vkUpdateDescriptorSetWithTemplate(gpu.device, set, layout->get_update_template(0), slots);
      return gpu.run([&](VkCommandBuffer cmd) {
        gpu.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        gpu.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout->get_layout(), 0, 1, &set, 0, nullptr);
        if (push_size) {
          gpu.vkCmdPushConstants(cmd, layout->get_layout(), VK_SHADER_STAGE_COMPUTE_BIT, 0, push_size, push);
        }
        gpu.vkCmdDispatch(cmd, groups, 1, 1);
      });
    }

    lavapipe_device_t gpu;
    std::unique_ptr<Vulkan::ObjectCaches> caches;
  };

}  // namespace

TEST_F(wavelet_object_caches, program_from_blob_dispatches_squares_and_is_promoted) {
  Vulkan::ShaderResourceLayout layout;
  const auto blob = wavelet_objects_test::layout_blob(storage_buffer_layout());
  ASSERT_EQ(blob.size(), 348u);
  ASSERT_TRUE(Vulkan::unserialize_resource_layout(layout, blob.data(), blob.size()));

  Vulkan::Program *program = caches->get_program(wavelet_square_spirv, sizeof(wavelet_square_spirv), &layout);
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(caches->get_program(wavelet_square_spirv, sizeof(wavelet_square_spirv), &layout), program);
  Vulkan::PipelineLayout *pl = program->get_pipeline_layout();
  ASSERT_NE(pl, nullptr);
  ASSERT_NE(pl->get_layout(), VK_NULL_HANDLE);
  ASSERT_NE(pl->get_update_template(0), VK_NULL_HANDLE);
  EXPECT_EQ(pl->get_update_template(1), VK_NULL_HANDLE);

  const Vulkan::Pipeline pipeline = caches->build_compute_pipeline(request_for(program, 0x1234), 0);
  ASSERT_NE(pipeline.pipeline, VK_NULL_HANDLE);

  lavapipe_device_t::buffer_t buffer;
  ASSERT_TRUE(gpu.make_buffer(256 * 4, buffer));
  std::memset(buffer.mapped, 0xff, 256 * 4);
  ASSERT_TRUE(dispatch(program, pipeline.pipeline, buffer.buffer, 4));
  const auto *values = static_cast<const std::uint32_t *>(buffer.mapped);
  for (std::uint32_t i = 0; i < 256; i++) {
    ASSERT_EQ(values[i], i * i) << i;
  }
  gpu.drop_buffer(buffer);

  // Nothing holds the promotion lock: everything moves to the read-only tables.
  EXPECT_EQ(caches->shaders().read_write_table().size(), 1u);
  ASSERT_TRUE(caches->promote());
  EXPECT_EQ(caches->shaders().read_write_table().size(), 0u);
  EXPECT_EQ(caches->programs().read_only_table().size(), 1u);
  EXPECT_EQ(caches->pipeline_layouts().read_only_table().size(), 1u);
  // Sets 1 to 3 share the one empty shape.
  EXPECT_EQ(caches->set_allocators().read_only_table().size(), 2u);
  EXPECT_NE(program->get_pipelines().read_only_table().find(0x1234), nullptr);
  EXPECT_EQ(caches->get_program(wavelet_square_spirv, sizeof(wavelet_square_spirv), &layout), program);
}

TEST_F(wavelet_object_caches, specialization_and_push_constants_reach_the_shader) {
  auto layout = storage_buffer_layout(4, 0x1);
  Vulkan::Program *program = caches->get_program(wavelet_scaled_spirv, sizeof(wavelet_scaled_spirv), &layout);
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(program->get_pipeline_layout()->get_resource_layout().push_constant_range.size, 4u);
  auto request = request_for(program, 77);
  request.spec_mask = 0x1;
  request.spec_values[0] = 3;
  const auto pipeline = caches->build_compute_pipeline(request, 0);
  ASSERT_NE(pipeline.pipeline, VK_NULL_HANDLE);

  lavapipe_device_t::buffer_t buffer;
  ASSERT_TRUE(gpu.make_buffer(64 * 4, buffer));
  const std::uint32_t offset = 1000;
  ASSERT_TRUE(dispatch(program, pipeline.pipeline, buffer.buffer, 1, &offset, 4));
  const auto *values = static_cast<const std::uint32_t *>(buffer.mapped);
  for (std::uint32_t i = 0; i < 64; i++) {
    ASSERT_EQ(values[i], i * 3 + 1000) << i;
  }
  gpu.drop_buffer(buffer);
}

TEST_F(wavelet_object_caches, refused_and_odd_requests) {
  auto layout = storage_buffer_layout();
  // Size 0: nothing is made or cached.
  EXPECT_EQ(caches->get_program(wavelet_square_spirv, 0, &layout), nullptr);
  EXPECT_EQ(caches->shaders().read_write_table().size(), 0u);

  // A size that is not whole words never reaches the driver.
  testing::internal::CaptureStderr();
  EXPECT_EQ(caches->get_program(wavelet_square_spirv, sizeof(wavelet_square_spirv) - 2, &layout), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ERROR]: Failed to create shader module.\n");
  EXPECT_EQ(caches->shaders().read_write_table().size(), 0u);
  EXPECT_EQ(caches->programs().read_write_table().size(), 0u);

  // Null layout: the reflection error and an empty layout.
  testing::internal::CaptureStderr();
  Vulkan::Program *bare = caches->get_program(wavelet_square_spirv, sizeof(wavelet_square_spirv), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ERROR]: Attempted to reflect resource layout, but SPIRV-Cross is not enabled in build.\n");
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->get_pipeline_layout()->get_resource_layout().descriptor_set_mask, 0u);
  EXPECT_NE(bare->get_pipeline_layout()->get_layout(), VK_NULL_HANDLE);
  // No sets in the layout, yet each of the four sets has its (empty) allocator.
  for (unsigned s = 0; s < Vulkan::VULKAN_NUM_DESCRIPTOR_SETS; s++) {
    const Vulkan::DescriptorSetAllocator *empty = bare->get_pipeline_layout()->get_allocator(s);
    ASSERT_NE(empty, nullptr) << s;
    EXPECT_EQ(empty, bare->get_pipeline_layout()->get_allocator(0)) << s;
  }

  // The same code with another layout: the same shader and program.
  Vulkan::Shader *shader = caches->get_shader(wavelet_square_spirv, sizeof(wavelet_square_spirv), &layout);
  EXPECT_EQ(shader, bare->get_shader(Vulkan::COMPUTE_SLOT));
  EXPECT_EQ(caches->get_program(wavelet_square_spirv, sizeof(wavelet_square_spirv), &layout), bare);
}

TEST_F(wavelet_object_caches, equal_layouts_share_one_pipeline_layout) {
  auto layout = storage_buffer_layout();
  Vulkan::Program *square = caches->get_program(wavelet_square_spirv, sizeof(wavelet_square_spirv), &layout);
  Vulkan::Program *scaled = caches->get_program(wavelet_scaled_spirv, sizeof(wavelet_scaled_spirv), &layout);
  ASSERT_NE(square, nullptr);
  ASSERT_NE(scaled, nullptr);
  EXPECT_NE(square, scaled);
  EXPECT_EQ(square->get_pipeline_layout(), scaled->get_pipeline_layout());
  EXPECT_EQ(caches->pipeline_layouts().read_write_table().size(), 1u);

  // Only the specialization mask differs: another pipeline layout over the
  // same set allocator (a cache of its own, as the code decides the shader).
  Vulkan::ObjectCaches other(gpu.device, gpu.functions, gpu.info);
  auto spec = storage_buffer_layout(0, 0x1);
  Vulkan::Program *plain = other.get_program(wavelet_square_spirv, sizeof(wavelet_square_spirv), &layout);
  Vulkan::Program *specialized = other.get_program(wavelet_scaled_spirv, sizeof(wavelet_scaled_spirv), &spec);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(specialized, nullptr);
  EXPECT_NE(specialized->get_pipeline_layout(), plain->get_pipeline_layout());
  EXPECT_EQ(specialized->get_pipeline_layout()->get_allocator(0), plain->get_pipeline_layout()->get_allocator(0));
}

TEST_F(wavelet_object_caches, racing_requests_make_one_of_each) {
  auto layout = storage_buffer_layout();
  constexpr int threads = 6;
  std::vector<Vulkan::Program *> programs(threads);
  std::vector<Vulkan::Pipeline> pipelines(threads);
  std::atomic<int> ready {0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([&, t] {
      ready++;
      while (ready.load() < threads) {
        std::this_thread::yield();
      }
      programs[t] = caches->get_program(wavelet_square_spirv, sizeof(wavelet_square_spirv), &layout);
      if (programs[t]) {
        pipelines[t] = caches->build_compute_pipeline(request_for(programs[t], 99), t);
      }
    });
  }
  for (auto &th : pool) {
    th.join();
  }
  for (int t = 0; t < threads; t++) {
    ASSERT_NE(programs[t], nullptr);
    EXPECT_EQ(programs[t], programs[0]);
    EXPECT_EQ(pipelines[t].pipeline, pipelines[0].pipeline);
  }
  EXPECT_NE(pipelines[0].pipeline, VK_NULL_HANDLE);
  EXPECT_EQ(caches->shaders().read_write_table().size(), 1u);
  EXPECT_EQ(caches->programs().read_write_table().size(), 1u);
  EXPECT_EQ(programs[0]->get_pipelines().read_write_table().size(), 1u);
}

TEST_F(wavelet_object_caches, promotion_waits_for_no_one) {
  auto layout = storage_buffer_layout();
  ASSERT_NE(caches->get_program(wavelet_square_spirv, sizeof(wavelet_square_spirv), &layout), nullptr);
  // A request or build in flight holds the lock for reading: nothing moves.
  caches->get_promotion_lock().lock_read();
  EXPECT_FALSE(caches->promote());
  caches->get_promotion_lock().unlock_read();
  EXPECT_EQ(caches->programs().read_write_table().size(), 1u);
  EXPECT_EQ(caches->programs().read_only_table().size(), 0u);
  EXPECT_TRUE(caches->promote());
  EXPECT_EQ(caches->programs().read_only_table().size(), 1u);
}

TEST_F(wavelet_object_caches, descriptor_sets_come_round_again_each_frame) {
  auto layout = storage_buffer_layout();
  Vulkan::Program *program = caches->get_program(wavelet_square_spirv, sizeof(wavelet_square_spirv), &layout);
  ASSERT_NE(program, nullptr);
  Vulkan::DescriptorSetAllocator *allocator = program->get_pipeline_layout()->get_allocator(0);
  std::vector<VkDescriptorSet> first;
  for (int i = 0; i < 65; i++) {
    first.push_back(allocator->take_set(0, 0));
    ASSERT_NE(first.back(), VK_NULL_HANDLE);
  }
  EXPECT_EQ(allocator->pool_count(0, 0), 2u);
  EXPECT_EQ(allocator->pool_count(0, 1), 0u);

  caches->start_frame(0);
  for (int i = 0; i < 65; i++) {
    EXPECT_EQ(allocator->take_set(0, 0), first[i]) << i;
  }
  EXPECT_EQ(allocator->pool_count(0, 0), 2u);

  // Another stage mask is another shape, so another allocator.
  const Vulkan::SetBindingLayout &shape = program->get_pipeline_layout()->get_resource_layout().sets[0];
  std::uint32_t stages[32] = {VK_SHADER_STAGE_FRAGMENT_BIT};
  EXPECT_NE(caches->get_descriptor_set_allocator(shape, stages), allocator);
  std::uint32_t compute[32] = {VK_SHADER_STAGE_COMPUTE_BIT};
  EXPECT_EQ(caches->get_descriptor_set_allocator(shape, compute), allocator);

  caches->release_descriptor_pools();
  EXPECT_EQ(allocator->pool_count(0, 0), 0u);
}

TEST_F(wavelet_object_caches, bindless_sets_need_descriptor_indexing) {
  Vulkan::SetBindingLayout set;
  std::memset(&set, 0, sizeof(set));
  set.sampled_image_mask = 1;
  set.array_size[0] = 127;
  std::uint32_t stages[32] = {0x7fffffff};
  testing::internal::CaptureStderr();
  Vulkan::DescriptorSetAllocator *allocator = caches->get_descriptor_set_allocator(set, stages);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_NE(allocator, nullptr);
  EXPECT_TRUE(allocator->is_bindless());
  if (gpu.info.descriptor_indexing) {
    EXPECT_EQ(log, "");
    EXPECT_NE(allocator->get_layout(), VK_NULL_HANDLE);
  }
  else {
    EXPECT_EQ(log, "[ERROR]: Cannot support descriptor indexing on this device.\n");
    EXPECT_EQ(allocator->get_layout(), VK_NULL_HANDLE);
  }

  // With descriptor indexing, a bindless set of two bindings is refused
  // before any layout is made.
  Vulkan::ObjectDeviceInfo indexing = gpu.info;
  indexing.descriptor_indexing = true;
  Vulkan::ObjectCaches other(gpu.device, gpu.functions, indexing);
  set.storage_buffer_mask = 1u << 1;
  set.array_size[1] = 1;
  stages[1] = VK_SHADER_STAGE_COMPUTE_BIT;
  testing::internal::CaptureStderr();
  Vulkan::DescriptorSetAllocator *two = other.get_descriptor_set_allocator(set, stages);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ERROR]: Using bindless but have bindingCount != 1.\n");
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->get_layout(), VK_NULL_HANDLE);
}

TEST_F(wavelet_object_caches, bindless_program_without_descriptor_indexing_gets_no_layout) {
  if (gpu.info.descriptor_indexing) {
    QM_SKIP_MACHINE() << "this device has descriptor indexing";
  }
  auto layout = storage_buffer_layout();
  layout.sets[0].array_size[0] = 127;
  layout.bindless_set_mask = 1;
  testing::internal::CaptureStderr();
  Vulkan::Program *program = caches->get_program(wavelet_square_spirv, sizeof(wavelet_square_spirv), &layout);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_NE(program, nullptr);
  EXPECT_NE(log.find("[ERROR]: Sufficient features for descriptor indexing is not supported on this device.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[ERROR]: Cannot support descriptor indexing on this device.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[ERROR]: Failed to create pipeline layout.\n"), std::string::npos) << log;
  EXPECT_EQ(program->get_pipeline_layout()->get_layout(), VK_NULL_HANDLE);
}

namespace {

  std::uint64_t object_still_clock() {
    return 0;
  }

  std::uint64_t object_fake_clock_now = 0;
  std::uint64_t object_fake_clock() {
    const std::uint64_t t = object_fake_clock_now;
    object_fake_clock_now += 5000000;  // every compile takes exactly 5 ms
    return t;
  }

}  // namespace

TEST_F(wavelet_object_caches, stalled_compile_is_reported_by_the_clock) {
  auto layout = storage_buffer_layout();
  Vulkan::Program *program = caches->get_program(wavelet_square_spirv, sizeof(wavelet_square_spirv), &layout);
  ASSERT_NE(program, nullptr);
  caches->set_clock(object_fake_clock);
  testing::internal::CaptureStderr();
  const auto pipeline = caches->build_compute_pipeline(request_for(program, 0xfeed), 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
    "[WARN]: Stalled compile (compute, 000000000000feed): thread 3 - 5000.000 us (mode: sync, success: yes).\n");
  EXPECT_NE(pipeline.pipeline, VK_NULL_HANDLE);
}

TEST_F(wavelet_object_caches, subgroup_size_request_against_the_device) {
  auto layout = storage_buffer_layout();
  Vulkan::Program *program = caches->get_program(wavelet_square_spirv, sizeof(wavelet_square_spirv), &layout);
  ASSERT_NE(program, nullptr);
  auto request = request_for(program, 0x51);
  request.subgroup_control = true;
  request.subgroup_log2_min = 4;  // 16..64
  request.subgroup_log2_max = 6;
  caches->set_clock(object_still_clock);  // a slow compile must not add its warning
  const auto &caps = gpu.info.subgroups;
  const bool fits = caps.size_control && caps.max_size >= 16 && caps.min_size <= 64;
  testing::internal::CaptureStderr();
  const auto pipeline = caches->build_compute_pipeline(request, 0);
  const std::string log = testing::internal::GetCapturedStderr();
  if (fits) {
    EXPECT_EQ(log, "");
    EXPECT_NE(pipeline.pipeline, VK_NULL_HANDLE);
  }
  else {
    EXPECT_EQ(log, "[ERROR]: Subgroup size configuration not supported.\n");
    EXPECT_EQ(pipeline.pipeline, VK_NULL_HANDLE);
    EXPECT_EQ(program->get_pipelines().read_write_table().size(), 0u);
  }
}

// Lavapipe's subgroup size follows its vector width, read once when the
// driver loads: each width is checked in a child of its own.
TEST(wavelet_object_caches_widths, lavapipe_subgroup_sizes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The children end by exit, without their destructors, and each runs this
  // body again: the first run makes the folder for all of them, and removes it.
  std::string own_folder;
  if (!std::getenv(wavelet_test::child_validation_folder)) {
    char templ[] = "/tmp/vantile-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    own_folder = templ;
    setenv(wavelet_test::child_validation_folder, templ, 1);
  }
  for (const char *width : {"256", "512"}) {
    EXPECT_EXIT(
      {
        setenv("LP_NATIVE_VECTOR_WIDTH", width, 1);
        lavapipe_device_t gpu;
        const std::string missing = gpu.open();
        if (!missing.empty()) {
          std::fprintf(stderr, "skip: %s\n", missing.c_str());
          std::exit(0);
        }
        int code = 0;
        {
          Vulkan::ObjectCaches caches(gpu.device, gpu.functions, gpu.info);
          auto layout = storage_buffer_layout();
          Vulkan::Program *program = caches.get_program(wavelet_square_spirv, sizeof(wavelet_square_spirv), &layout);
          Vulkan::ComputePipelineRequest request;
          request.program = program;
          request.layout = program->get_pipeline_layout();
          request.subgroup_control = true;
          request.subgroup_log2_min = 4;
          request.subgroup_log2_max = 6;
          const auto pipeline = caches.build_compute_pipeline(request, 0);
          const unsigned size = gpu.info.subgroups.min_size;
          std::fprintf(stderr, "subgroups %u..%u\n", size, gpu.info.subgroups.max_size);
          // 8..8 cannot meet 16..64; 16..16 takes it with a varying size.
          if ((size == 8 && pipeline.pipeline != VK_NULL_HANDLE) || (size == 16 && pipeline.pipeline == VK_NULL_HANDLE)) {
            code = 1;
          }
        }
        gpu.close();
        if (!gpu.validation_messages().empty()) {
          code = 2;
        }
        std::exit(code);
      },
      testing::ExitedWithCode(0), std::string(width) == "512" ? "subgroups 16\\.\\.16" : "subgroups 8\\.\\.8");
  }
  if (!own_folder.empty()) {
    unsetenv(wavelet_test::child_validation_folder);
    std::error_code ec;
    std::filesystem::remove_all(own_folder, ec);
  }
}

namespace {

  VKAPI_ATTR VkResult VKAPI_CALL sampler_out_of_memory(VkDevice, const VkSamplerCreateInfo *, const VkAllocationCallbacks *, VkSampler *) {
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  }

  VkSamplerCreateInfo linear_clamp() {
    VkSamplerCreateInfo info {};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    info.magFilter = info.minFilter = VK_FILTER_LINEAR;
    info.addressModeU = info.addressModeV = info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.maxAnisotropy = 1.0f;
    info.maxLod = 1000.0f;
    return info;
  }

}  // namespace

TEST_F(wavelet_object_caches, immutable_samplers_one_per_description_until_teardown) {
  const VkSamplerCreateInfo base = linear_clamp();
  Vulkan::ImmutableSampler *first = caches->get_immutable_sampler(base);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first->get_sampler(), VK_NULL_HANDLE);
  EXPECT_EQ(caches->get_immutable_sampler(base), first);

  // Every field of the description is part of the key.
  struct change_t {
    const char *what;
    void (*apply)(VkSamplerCreateInfo &);
  } changes[] = {
    {"min filter", [](VkSamplerCreateInfo &i) { i.minFilter = VK_FILTER_NEAREST; }},
    {"address mode W", [](VkSamplerCreateInfo &i) { i.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT; }},
    {"max anisotropy", [](VkSamplerCreateInfo &i) { i.maxAnisotropy = 2.0f; }},
    {"compare op", [](VkSamplerCreateInfo &i) { i.compareOp = VK_COMPARE_OP_GREATER_OR_EQUAL; }},
    {"max lod", [](VkSamplerCreateInfo &i) { i.maxLod = 0.25f; }},
    {"border colour", [](VkSamplerCreateInfo &i) { i.borderColor = VK_BORDER_COLOR_INT_OPAQUE_BLACK; }},
  };
  std::vector<Vulkan::ImmutableSampler *> others;
  for (const auto &c : changes) {
    SCOPED_TRACE(c.what);
    VkSamplerCreateInfo info = base;
    c.apply(info);
    EXPECT_NE(Vulkan::hash_sampler_description(info), Vulkan::hash_sampler_description(base));
    others.push_back(caches->get_immutable_sampler(info));
    ASSERT_NE(others.back(), nullptr);
    EXPECT_NE(others.back(), first);
  }
  EXPECT_EQ(caches->immutable_samplers().read_write_table().size(), 1u + std::size(changes));

  // Promoted with the other caches; still the same sampler afterwards.
  EXPECT_TRUE(caches->promote());
  EXPECT_EQ(caches->immutable_samplers().read_write_table().size(), 0u);
  EXPECT_EQ(caches->immutable_samplers().read_only_table().size(), 1u + std::size(changes));
  EXPECT_EQ(caches->get_immutable_sampler(base), first);
}

TEST_F(wavelet_object_caches, immutable_sampler_the_driver_refuses_is_not_cached) {
  Vulkan::ObjectFunctions refusing = gpu.functions;
  refusing.vkCreateSampler = &sampler_out_of_memory;
  Vulkan::ObjectCaches other(gpu.device, refusing, gpu.info);
  testing::internal::CaptureStderr();
  EXPECT_EQ(other.get_immutable_sampler(linear_clamp()), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ERROR]: Failed to create sampler.\n");
  EXPECT_EQ(other.immutable_samplers().read_write_table().size(), 0u);
}
