// A command buffer being recorded for one queue type: its Vulkan handle,
// the compute state turned into pipelines and descriptor sets at dispatch,
// barriers (synchronisation 2) and the transient blocks it borrows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "wavelet/buffer.h"
#include "wavelet/function_table.h"
#include "wavelet/intrusive_ptr.h"

namespace Vulkan {

  class Device;
  class Program;
  class PipelineLayout;
  class Image;
  class ImageView;

  inline constexpr unsigned max_descriptor_sets = 4;
  inline constexpr unsigned max_bindings = 32;
  inline constexpr unsigned max_push_constant_size = 128;
  inline constexpr unsigned max_spec_constants = 8;
  inline constexpr std::uint32_t no_breadcrumb_slot = ~0u;

  enum CommandBufferDirtyBits : std::uint32_t {
    COMMAND_BUFFER_DIRTY_STATIC_STATE_BIT = 0x1,
    COMMAND_BUFFER_DIRTY_PIPELINE_BIT = 0x2,
    COMMAND_BUFFER_DIRTY_PUSH_CONSTANTS_BIT = 0x80,
    COMMAND_BUFFER_DIRTY_ALL = ~0u,
  };

  // A transient block borrowed from one of the device's block pools.
  struct BufferBlock {
    BufferHandle buffer;
    VkDeviceSize offset = 0;
    VkDeviceSize alignment = 0;
    VkDeviceSize size = 0;
    std::uint8_t *mapped = nullptr;
  };

  enum BufferBlockPoolIndex : unsigned { BLOCK_POOL_VERTEX, BLOCK_POOL_INDEX, BLOCK_POOL_UNIFORM, BLOCK_POOL_STAGING, BLOCK_POOL_COUNT };

  // One bound resource of a descriptor set, laid out as the update
  // templates read a binding slot: the buffer or (float view) image info
  // first, the integer view's image info 24 bytes in, 80 bytes in all.
  struct ResourceBinding {
    union {
      VkDescriptorBufferInfo buffer;
      VkDescriptorImageInfo image;
    };
    VkDescriptorImageInfo integer_image;
    std::uint64_t cookie = 0;
    std::uint8_t reserved[24];
    ResourceBinding() {
      std::memset(static_cast<void *>(this), 0, sizeof(*this));
    }
  };
  static_assert(sizeof(ResourceBinding) == 80 && offsetof(ResourceBinding, integer_image) == 24);

  struct ResourceBindings {
    std::array<std::array<ResourceBinding, max_bindings>, max_descriptor_sets> bindings;
    std::array<std::uint8_t, max_push_constant_size> push_constant_data {};
  };

  // The compute state a pipeline is built for.
  struct ComputeState {
    std::array<std::uint32_t, max_spec_constants> spec_constants {};
    std::uint32_t spec_constant_mask = 0;
    bool subgroup_size_control = false;
    bool full_subgroups = false;
    std::uint8_t subgroup_minimum_size_log2 = 0;
    std::uint8_t subgroup_maximum_size_log2 = 0;
  };

  struct CommandBufferDeleter {
    void operator()(class CommandBuffer *cmd);
  };

  class CommandBuffer : public Util::IntrusivePtrEnabled<CommandBuffer, CommandBufferDeleter> {
  public:
    enum class Type : std::uint32_t { Generic = 0, AsyncCompute = 1, AsyncTransfer = 2 };

    CommandBuffer(Device *device, VkCommandBuffer cmd, unsigned queue_type, unsigned thread_index, unsigned frame_index = 0);
    ~CommandBuffer();

    VkCommandBuffer get_command_buffer() const {
      return cmd;
    }
    unsigned get_queue_type() const {
      return queue_type;
    }
    unsigned get_thread_index() const {
      return thread_index;
    }
    Device &get_device() const {
      return *device;
    }

    // Barriers, recorded with synchronisation 2 (or batched until flushed).
    void memory_barrier(VkPipelineStageFlags2 src_stages, VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stages,
                        VkAccessFlags2 dst_access);
    void buffer_barrier(const Buffer &buffer, VkPipelineStageFlags2 src_stages, VkAccessFlags2 src_access,
                        VkPipelineStageFlags2 dst_stages, VkAccessFlags2 dst_access);
    void set_barrier_batching(bool enable);
    void flush_barriers();

    // Transfers.
    void copy_buffer(const Buffer &dst, VkDeviceSize dst_offset, const Buffer &src, VkDeviceSize src_offset, VkDeviceSize size);
    // The destination's whole size from offset 0 of both.
    void copy_whole_buffer(const Buffer &dst, const Buffer &src);
    void fill_buffer(const Buffer &dst, std::uint32_t value, VkDeviceSize offset, VkDeviceSize size);

    // Transient bytes from the device's block pool `pool` (vertex, index,
    // uniform, staging): a mapped pointer, with the buffer and offset they
    // live at; null when no block can be had.
    void *allocate_transient(unsigned pool, VkDeviceSize size, const Buffer **buffer, VkDeviceSize *offset);
    const BufferBlock &get_block(unsigned pool) const {
      return blocks[pool];
    }

    // Debug-utils label regions (only with debug-utils labels).
    void begin_region(const char *name);
    void end_region();

    // Text breadcrumb in post-mortem mode; nothing otherwise.
    void add_string_checkpoint(const char *text);

    // Ends recording (breadcrumb end marker, closing barrier, vkEndCommandBuffer)
    // and hands the transient blocks to the current frame context.
    void finish_recording();
    bool is_ended() const {
      return ended;
    }

    // Compute state (turned into a pipeline and descriptor sets at dispatch).
    void set_specialization_constant(unsigned index, std::uint32_t value);
    // Which constants the next pipelines are specialised with (0: none).
    void set_specialization_constant_mask(std::uint32_t mask);
    void enable_subgroup_size_control(bool enable, bool full_subgroups = false, unsigned min_log2 = 0, unsigned max_log2 = 7);
    void push_constants(const void *data, VkDeviceSize offset, VkDeviceSize range);
    void set_storage_buffer(unsigned set, unsigned binding, const Buffer &buffer, VkDeviceSize offset, VkDeviceSize range);
    void set_uniform_buffer(unsigned set, unsigned binding, const Buffer &buffer, VkDeviceSize offset, VkDeviceSize range);

    // ---- set 0 bindings and barriers of the frame encoder --------------
    // Image bindings read as floating point; the layout is the general one
    // for an image kept in it, else read-only. A binding that repeats the
    // view, sampler and layout leaves the set clean.
    void bind_sampled_image(unsigned binding, const ImageView &view, VkSampler sampler);
    void bind_sampled_image(unsigned binding, const Image &image, VkSampler sampler);
    void bind_storage_image(unsigned binding, const ImageView &view);
    void bind_storage_image(unsigned binding, const Image &image);
    // A range of all ones covers the buffer from the offset to its end.
    void bind_storage_range(unsigned binding, const Buffer &buffer, VkDeviceSize offset, VkDeviceSize range);
    // 112 bytes of uniform data bound at set 0, binding 6; null when no
    // uniform block can be had.
    void *reserve_uniform_block();
    // Whole-image layout change (no ownership transfer).
    void image_layout_barrier(const Image &image, VkImageLayout old_layout, VkImageLayout new_layout, VkPipelineStageFlags2 src_stages,
                              VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stages, VkAccessFlags2 dst_access);
    // An image shared with a foreign queue family (an imported DMA-BUF):
    // taken over for sampled reads in compute shaders, and handed back.
    void acquire_external_image(const Image &image);
    void release_external_image(const Image &image);
    // The program the next dispatches run; sets whose layout changed are
    // rewritten, the ones after them bound again.
    void set_program(Program *program);
    // Finds or builds the pipeline of the current state, writes and binds
    // the dirty descriptor sets, pushes the constants and records
    // vkCmdDispatch(x, y, 1). Without a pipeline the dispatch is dropped
    // with an error.
    void dispatch(std::uint32_t groups_x, std::uint32_t groups_y);
    // The key of the pipeline for the current state (program, layout, used
    // constants, subgroup control).
    std::uint64_t compute_pipeline_hash() const;
    VkPipeline get_bound_pipeline() const {
      return current_pipeline;
    }

    std::uint32_t get_dirty() const {
      return dirty;
    }
    std::uint32_t get_dirty_sets_rebind() const {
      return dirty_sets_rebind;
    }
    std::uint32_t get_dirty_sets_realloc() const {
      return dirty_sets_realloc;
    }
    const ComputeState &get_compute_state() const {
      return compute_state;
    }
    const ResourceBindings &get_bindings() const {
      return bindings;
    }
    std::uint32_t get_breadcrumb_slot() const {
      return breadcrumb_slot;
    }
    void set_breadcrumb_slot(std::uint32_t slot) {
      breadcrumb_slot = slot;
    }

  private:
    friend class Device;
    friend struct CommandBufferDeleter;
    void record_dependency(const VkDependencyInfo &dep);
    void set_image_binding(unsigned binding, VkImageView view, VkSampler sampler, VkImageLayout layout, std::uint64_t cookie);
    void foreign_image_barrier(const Image &image, bool acquire);
    bool flush_compute_pipeline();
    void flush_descriptor_sets();

    Device *device;
    const DeviceTable &table;
    VkCommandBuffer cmd;
    unsigned queue_type;
    unsigned thread_index;
    std::uint32_t breadcrumb_slot = no_breadcrumb_slot;
    bool ended = false;
    bool submitted = false;  // handed to the device: no longer outstanding
    bool batch_barriers = false;
    std::vector<VkMemoryBarrier2> pending_memory_barriers;
    std::vector<VkBufferMemoryBarrier2> pending_buffer_barriers;

    // ---- compute state (the dispatch flush reads it) ----
    Program *current_program = nullptr;
    PipelineLayout *current_layout = nullptr;
    VkPipelineLayout current_pipeline_layout = VK_NULL_HANDLE;
    VkPipeline current_pipeline = VK_NULL_HANDLE;
    std::uint32_t dirty = COMMAND_BUFFER_DIRTY_ALL;
    std::uint32_t dirty_sets_rebind = 0;
    std::uint32_t dirty_sets_realloc = 0;
    ComputeState compute_state;
    ResourceBindings bindings;
    std::array<VkDescriptorSet, max_descriptor_sets> allocated_sets {};
    unsigned frame_index = 0;  // the frame context it was handed out in

    std::array<BufferBlock, BLOCK_POOL_COUNT> blocks;
  };

  using CommandBufferHandle = Util::IntrusivePtr<CommandBuffer>;

}  // namespace Vulkan
