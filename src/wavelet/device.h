// The wavelet codec's Vulkan device: built on a GpuContext, it owns the
// queues' timeline semaphores, the two frame contexts that defer every
// release until the GPU is done, command buffers, submission, fences,
// buffers and their memory, GPU timestamps and the stock samplers.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wavelet/breadcrumbs.h"
#include "wavelet/buffer.h"
#include "wavelet/command_buffer.h"
#include "wavelet/descriptor_payload.h"
#include "wavelet/fence.h"
#include "wavelet/gpu_context.h"
#include "wavelet/image.h"
#include "wavelet/memory_allocator.h"
#include "wavelet/node_pool.h"
#include "wavelet/object_caches.h"
#include "wavelet/semaphore.h"
#include "wavelet/timestamps.h"
#include "wavelet/workarounds.h"

namespace Vulkan {

  // Options the caller passes with the context.
  struct ContextOptions {
    bool memory_priority = false;
    bool prefer_dedicated_large_images = true;
  };

  // One Vulkan command pool of a frame context, queue type and thread.
  class CommandPool {
  public:
    // A family of -1 makes an empty pool without a Vulkan pool.
    CommandPool(VkDevice device, const DeviceTable &table, std::uint32_t family);
    ~CommandPool();
    CommandPool(CommandPool &&) noexcept;
    CommandPool(const CommandPool &) = delete;

    // A primary command buffer, reused in order after a reset; null on failure.
    VkCommandBuffer request_command_buffer();
    void reset_for_frame();
    // Frees every command buffer and the pool's memory (at wait-idle).
    void release_all();
    VkCommandPool get_pool() const {
      return pool;
    }
    std::uint32_t handed_out() const {
      return index;
    }

  private:
    VkDevice device;
    const DeviceTable *table;
    VkCommandPool pool = VK_NULL_HANDLE;
    std::vector<VkCommandBuffer> buffers;
    std::uint32_t index = 0;
  };

  // A pool of blocks for transient data of command buffers.
  struct BufferBlockPool {
    VkDeviceSize block_size = 0;
    VkDeviceSize alignment = 0;
    std::uint64_t usage = 0;
    std::size_t max_free = 0;
    std::vector<BufferBlock> free_blocks;

    void recycle(BufferBlock &&block) {
      if (free_blocks.size() < max_free) {
        free_blocks.push_back(std::move(block));
      }
    }
  };

  class Device {
  public:
    Device();
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // Builds everything the device shares; the calling thread becomes
    // thread index 0. Returns false when a timeline semaphore or the
    // breadcrumb marker buffer cannot be made.
    bool init_from_context(GpuContext *context, const ContextOptions &options);

    // ---- command buffers and submission --------------------------------
    CommandBufferHandle request_command_buffer(CommandBuffer::Type type = CommandBuffer::Type::AsyncCompute);
    CommandBufferHandle acquire_command_buffer(unsigned queue_type);
    // Closes the command buffer and queues it on the current frame context;
    // with a fence out, pushes the queue's work to the GPU at once. A holder
    // already in the fence out is released first; a failed submission
    // leaves the fence out empty.
    void submit(CommandBufferHandle &cmd, Fence *fence = nullptr);
    // The same with the device lock held: a fence out that still holds a
    // fence is refused (logged; the work is queued without one).
    void submit_locked(CommandBufferHandle &cmd, Fence *fence);
    // Submits pending work of every queue.
    void flush_frame();
    // Submits the queue's pending work (none at all: an empty batch),
    // consuming its pending waits; signals `signal` (a binary holder, not
    // yet signalled; a timeline one at its own value) when given. A failed
    // submission leaves it unsignalled.
    void submit_empty(unsigned queue_type, Fence *fence, SemaphoreHolder *signal);
    // The queue's next submission waits for the holder at the given stages.
    void add_wait_semaphore(unsigned queue_type, Semaphore semaphore, VkPipelineStageFlags2 stages);

    // ---- semaphore holders ---------------------------------------------
    // A holder from the device's pool; empty when none can be had.
    Semaphore request_semaphore_holder(VkSemaphore semaphore, std::uint64_t value, SemaphoreHolder::Type type, bool owned);
    // An owned, unsignalled binary semaphore (recycled or new); empty when
    // none can be made.
    Semaphore request_binary_semaphore();

    // ---- frame contexts ------------------------------------------------
    struct PerFrame;
    void advance_frame_context();
    void next_frame_context() {
      advance_frame_context();
    }
    void wait_idle();
    // Waits at most `timeout` ns for everything submitted so far (pending
    // work is flushed first); false when the GPU has not finished it. A
    // hung GPU that is never reported lost would block wait_idle for good.
    bool wait_for_submitted(std::uint64_t timeout);
    // Moves new objects into the read-only tables unless a request, a build
    // or a live command buffer holds the promotion lock (then nothing moves).
    void promote_caches();
    PerFrame &frame();
    unsigned frame_index() const {
      return frame_context_index;
    }

    // ---- buffers and memory ---------------------------------------------
    BufferHandle create_buffer(const BufferCreateInfo &info, const void *initial = nullptr);
    int find_memory_type(BufferDomain domain, std::uint32_t type_bits) const;
    void *map_host_buffer(const Buffer &buffer);
    void unmap_host_buffer(const Buffer &buffer);

    // ---- images -------------------------------------------------------------
    // data: one entry per subresource, level-major (level × layers + layer),
    // or null for an image without contents. Empty on failure.
    ImageHandle create_image(const ImageCreateInfo &info, const ImageInitialData *data = nullptr);
    ImageHandle create_image_from_staging_buffer(const ImageCreateInfo &info, const InitialImageBuffer *contents);
    // A further view of info.image (format 0, aspect 0, all-ones levels or
    // layers and the unchosen view type resolved against the image). Empty
    // on failure.
    ImageViewHandle create_image_view(const ImageViewCreateInfo &info);
    // A reference-counted sampler; empty when the driver makes none.
    SamplerHandle create_sampler(const SamplerCreateInfo &info);
    // The format's linear, optimal and buffer features in their 64-bit form
    // (from the 32-bit query where the device lacks 64-bit format
    // features); the caller's chain on `props` is filled too.
    void get_format_properties(VkFormat format, VkFormatProperties3 &props) const;
    // The first type allowed by type_bits that has every required flag; -1 when none.
    int find_memory_type(VkMemoryPropertyFlags required, std::uint32_t type_bits) const;

    // ---- programs and pipelines -------------------------------------------
    // A compute program from SPIR-V (size in bytes) and its layout record;
    // kept by the device until it goes. Null on failure.
    Program *get_program(const std::uint32_t *code, std::size_t size, const ShaderResourceLayout *layout);
    ObjectCaches *get_objects() const {
      return objects.get();
    }

    // ---- timestamps -------------------------------------------------------
    QueryPoolResultHandle write_timestamp(VkCommandBuffer cmd, VkPipelineStageFlags2 stage);
    void register_time_interval(std::string timeline, QueryPoolResultHandle start, QueryPoolResultHandle end, const std::string &tag);
    void register_time_interval_locked(std::string timeline, QueryPoolResultHandle start, QueryPoolResultHandle end, const std::string &tag);
    bool sample_calibrated_timestamps();
    bool calibrated_timestamps_usable() const {
      return calibration_usable;
    }
    const std::vector<std::unique_ptr<TimestampInterval>> &get_timestamp_intervals() const {
      return timestamp_intervals;
    }

    // ---- accessors ------------------------------------------------------
    VkDevice get_device() const {
      return device;
    }
    VkPhysicalDevice get_physical_device() const {
      return gpu;
    }
    VkInstance get_instance() const {
      return instance;
    }
    const DeviceTable &get_device_table() const {
      return *table;
    }
    GpuContext *get_context() const {
      return context;
    }
    const DeviceFeatures &get_device_features() const {
      return *features;
    }
    const VkPhysicalDeviceProperties &get_gpu_properties() const {
      return gpu_props;
    }
    const VkPhysicalDeviceMemoryProperties &get_memory_properties() const {
      return mem_props;
    }
    const QueueInfo &get_queue_info() const {
      return queue_info;
    }
    const Workarounds &get_workarounds() const {
      return workarounds;
    }
    const ContextOptions &get_options() const {
      return options;
    }
    VkSemaphore get_timeline_semaphore(unsigned queue_type) const {
      return timeline_semaphores[queue_type];
    }
    VkSampler get_stock_sampler(unsigned index) const {
      return stock_samplers[index] ? stock_samplers[index]->get_sampler() : VK_NULL_HANDLE;
    }
    float get_stock_sampler_anisotropy(unsigned index) const {
      return stock_sampler_anisotropy[index];
    }
    const BufferBlockPool &get_block_pool(unsigned index) const {
      return block_pools[index];
    }
    // How many threads may record at once (before init_from_context).
    void set_num_thread_indices(unsigned count) {
      num_thread_indices = count ? count : 1;
    }
    std::uint64_t get_calibration_samples() const {
      return calibration_samples;
    }
    unsigned get_num_thread_indices() const {
      return num_thread_indices;
    }
    // The layer's own queue type of a command buffer type.
    static unsigned queue_type_of(CommandBuffer::Type type);
    std::uint64_t allocate_cookie() {
      return cookie_counter.fetch_add(32, std::memory_order_relaxed) + 32;
    }
    std::uint32_t outstanding_command_buffers() {
      std::lock_guard lk {lock};
      return outstanding;
    }

    // Gives a command buffer's block back (to its pool when unused, to the
    // frame context when used, dropped when of another size) and, for a
    // size above 0, replaces it with one of at least that size.
    void cycle_buffer_block(BufferBlock &block, VkDeviceSize size, unsigned pool);
    void cycle_buffer_block_locked(BufferBlock &block, VkDeviceSize size, unsigned pool);

    // Deferred destruction: queued on the current frame context.
    void destroy_buffer_deferred(Buffer *buffer);
    void free_memory_deferred(const DeviceAllocation &allocation);
    void destroy_image_deferred(VkImage image);
    void destroy_image_view_deferred(VkImageView view, const std::array<DescriptorPayloadRef, 4> &payloads = {});
    void destroy_sampler_deferred(VkSampler sampler);
    void destroy_semaphore_deferred(VkSemaphore semaphore);

    // The frame contexts and their lists (for the per-frame reclaim).
    struct PerFrame {
      PerFrame(Device &device, unsigned index);
      ~PerFrame();
      void reclaim();
      // A reclaim wait: without a limit, or in post-mortem mode 1 s and
      // then once more without waiting.
      VkResult post_mortem_wait(const std::function<VkResult(std::uint64_t)> &wait);

      Device &device;
      unsigned frame_index;
      std::array<std::vector<CommandPool>, QUEUE_INDEX_COUNT> command_pools;
      std::array<VkSemaphore, QUEUE_INDEX_COUNT> timeline_semaphores {};
      std::array<std::uint64_t, QUEUE_INDEX_COUNT> timeline_values {};
      QueryPool timestamp_queries;
      std::array<std::vector<BufferBlock>, BLOCK_POOL_COUNT> buffer_blocks;
      std::vector<VkFence> wait_and_recycle_fences;
      std::vector<DeviceAllocation> allocations;
      std::vector<VkSampler> destroyed_samplers;
      std::vector<ViewDescriptors> destroyed_image_views;
      std::vector<VkImage> destroyed_images;
      std::vector<VkBuffer> destroyed_buffers;
      std::array<std::vector<CommandBufferHandle>, QUEUE_INDEX_COUNT> submissions;
      std::vector<VkSemaphore> recycled_semaphores;
      std::vector<VkSemaphore> destroyed_semaphores;
      // Signalled and never waited on: the next submission waits on them.
      std::vector<VkSemaphore> consumed_semaphores;
      std::vector<std::uint32_t> breadcrumb_slots;
      std::vector<TimestampIntervalRecord> timestamp_intervals;
    };

    // Counters of what the layer did, for tests and benchmarks.
    struct Stats {
      std::uint64_t submissions = 0;
      std::uint64_t buffers_destroyed = 0;
      std::uint64_t staging_copies = 0;
      std::uint64_t waits = 0;  // timeline or fence waits of frame reclaims
    };
    Stats stats() {
      std::lock_guard lk {lock};
      return counters;
    }

  private:
    friend class CommandBuffer;
    friend struct CommandBufferDeleter;
    friend class FenceHolder;
    friend struct FenceHolderDeleter;
    friend struct BufferDeleter;
    friend struct SemaphoreHolderDeleter;

    // Submission (device lock held).
    // `signals`: binary holders this submission signals (marked on success).
    VkResult flush_queue(unsigned queue_type, VkFence fence, std::uint64_t *signalled_value,
                         const std::vector<SemaphoreHolder *> *signals = nullptr);
    VkResult submit_queue(unsigned queue_type, Fence *fence, const std::vector<SemaphoreHolder *> *signals = nullptr);
    Semaphore request_binary_semaphore_locked();
    // The holder's semaphore goes where its state says (device lock held).
    void recycle_semaphore_holder(SemaphoreHolder *holder);
    void recycle_semaphore_holder_locked(SemaphoreHolder *holder);
    // Drops one reference to a holder from code that holds the device lock.
    void release_holder_locked(Semaphore &holder);
    // After a submission on the queue: every queue that must wait for its
    // work so far gets a wait for it (a timeline value, or a binary
    // semaphore signalled by an empty batch); without a semaphore the work
    // is waited for here. Clears the queue's targets.
    VkResult emit_implicit_sync(unsigned queue_type);
    // Hands the queue's pending waits to the submission just made.
    void consume_pending_waits(unsigned queue_type);
    void end_frame_context();
    void wait_idle_locked();
    VkFence request_fence();
    void recycle_fence(VkFence fence);
    VkSemaphore request_semaphore();
    bool submit_staging(CommandBufferHandle &cmd, std::uint32_t consumer_queues);
  public:
    // Post-mortem mode: writes the report of a lost device and ends the
    // process; returns at once outside that mode.
    void report_device_lost();
    // A text breadcrumb of the command buffer's slot (post-mortem mode).
    void add_checkpoint(std::uint32_t slot, CheckpointPtr record);
    Util::SlabAllocator *checkpoint_slab() {
      return &breadcrumbs.checkpoint_slab;
    }
    // The driver's fault records (VK_KHR_device_fault), when enabled.
    void report_device_faults(std::FILE *file, std::uint64_t timeout);
    bool breadcrumbs_enabled() const {
      return breadcrumbs.enabled;
    }

  private:
    void recycle_fence_holder_fence(VkFence fence, bool observed);
    bool record_image_contents(Image &image, VkImageLayout start_layout, const InitialImageBuffer *contents, const ImageQueues &queues);
    // Host image copy of the contents (then mips on a generic command buffer).
    bool write_image_from_host(Image &image, const InitialImageBuffer &contents, const ImageQueues &queues, std::uint32_t consumers);
    // The mip chain from level 0 (written in the general layout by a host copy).
    void record_image_mips(CommandBuffer &cmd, const Image &image, const ImageQueues &queues, bool level0_general);
    // Binds the image to the caller's memory (per plane for a multi-planar
    // format); false when an alias does not suit or the bind fails.
    bool bind_memory_aliases(VkImage image, VkFormat format, const DeviceAllocation *const *aliases, std::uint32_t count);
    void release_frame_contexts();
    void create_stock_samplers();
    void init_calibration();
    BufferHandle create_buffer_locked_memory(const BufferCreateInfo &info, const void *initial);
    bool fill_buffer_initial(Buffer &buffer, const BufferCreateInfo &info, const void *initial);

    // ---- core: context, queues, frame contexts, submission -------------
    GpuContext *context = nullptr;
    ContextOptions options;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    const DeviceTable *table = nullptr;
    const DeviceFeatures *features = nullptr;
    QueueInfo queue_info;
    std::uint32_t timestamp_valid_bits = 0;
    unsigned num_thread_indices = 1;
    VkPhysicalDeviceProperties gpu_props {};
    VkPhysicalDeviceMemoryProperties mem_props {};

    std::mutex lock;  // the device lock: frame contexts, submission, counters
    std::condition_variable cond;  // outstanding reaches 0 (under lock)
    std::uint32_t outstanding = 0;  // command buffers handed out, not submitted; guarded by lock
    Stats counters;  // guarded by lock

    std::array<VkSemaphore, QUEUE_INDEX_COUNT> timeline_semaphores {};
    std::array<std::uint64_t, QUEUE_INDEX_COUNT> timeline_counters {};  // guarded by lock
    std::array<bool, QUEUE_INDEX_COUNT> queue_needs_fence {};  // guarded by lock
    std::vector<std::unique_ptr<PerFrame>> per_frame;  // guarded by lock
    unsigned frame_context_index = 0;  // guarded by lock
    std::vector<VkFence> fence_cache;  // guarded by lock
    std::vector<VkSemaphore> semaphore_cache;  // binary, unsignalled; guarded by lock
    struct PendingWait {
      Semaphore holder;
      VkPipelineStageFlags2 stages;
    };
    std::array<std::vector<PendingWait>, QUEUE_INDEX_COUNT> pending_waits;  // guarded by lock
    // Cross-queue dependencies of staging uploads (guarded by lock): bit q
    // of a queue's targets: queue q must wait for this queue's work so far;
    // bit q of its sources: this queue must wait for queue q.
    std::array<std::uint32_t, QUEUE_INDEX_COUNT> implicit_sync_targets {};
    std::array<std::uint32_t, QUEUE_INDEX_COUNT> implicit_sync_sources {};
    std::uint32_t flushing_queues = 0;
    std::mutex semaphore_holder_lock;  // guards semaphore_holders
    Util::NodePool<SemaphoreHolder> semaphore_holders;

    // Descriptor payloads of destroyed views, handed back at reclaim.
    DescriptorPayloadLists descriptor_payloads;

  public:
    DescriptorPayloadLists &get_descriptor_payloads() {
      return descriptor_payloads;
    }

  private:
    std::mutex memory_lock;  // guards allocator
    DeviceAllocator allocator;
    std::array<BufferBlockPool, BLOCK_POOL_COUNT> block_pools;  // guarded by lock
    std::atomic<std::uint64_t> cookie_counter {0};

    // Timestamps and calibration (under lock).
    std::vector<std::unique_ptr<TimestampInterval>> timestamp_intervals;
    bool calibration_usable = false;
    VkTimeDomainEXT host_time_domain = VK_TIME_DOMAIN_DEVICE_EXT;
    std::uint64_t calibration_host = 0;
    std::uint64_t calibration_device = 0;
    std::uint32_t advances_since_calibration = 0;
    std::uint64_t calibration_samples = 0;

    // Breadcrumbs of post-mortem mode.
    struct BreadcrumbsTracker {
      static constexpr std::uint32_t slot_count = 8192;
      bool enabled = false;
      bool checkpoints = false;  // VK_NV_device_diagnostic_checkpoints
      bool buffer_markers = false;  // VK_AMD_buffer_marker with its buffer
      std::mutex lock;  // guards the rest; held for good once a report starts
      bool reported = false;
      Util::SlabAllocator checkpoint_slab;  // 64-byte checkpoint records; outlives slots
      std::vector<BreadcrumbSlot> slots;
      std::vector<std::uint32_t> free_slots;
      BufferHandle marker_buffer;
    };
    BreadcrumbsTracker breadcrumbs;
    void init_breadcrumbs(bool &ok);
    void begin_breadcrumbs(CommandBuffer &cmd);
    void write_markers(std::uint32_t slot);
    void end_breadcrumbs(CommandBuffer &cmd);
    void release_breadcrumb_slots(std::vector<std::uint32_t> &slots);
    void write_post_mortem_report(std::FILE *file, bool to_stderr);
    // The messages of aborted shaders and the vendor's binary dump, when
    // the device enabled them.
    void write_shader_abort_report(std::FILE *file);
    void write_vendor_binary_report(std::FILE *file);

    Workarounds workarounds;
    bool debug_markers_wanted = false;

    // Members of the immutable-sampler cache; they go with the caches.
    std::array<ImmutableSampler *, 10> stock_samplers {};
    std::array<float, 10> stock_sampler_anisotropy {};

    // ---- programs, layouts, descriptor sets, pipelines ----
    // Made at set-up, promoted and rewound at each frame-context change,
    // destroyed before the memory at teardown.
    std::unique_ptr<ObjectCaches> objects;
    void init_objects();
  };

  // 32-bit format features in their 64-bit form: a storage-image format of
  // the listed kinds gains read and write without format where the device
  // has those features.
  VkFormatFeatureFlags2 widen_format_features(VkFormat format, VkFormatFeatureFlags features, bool read_without_format, bool write_without_format);

  // The calling thread's index for per-thread command pools; a thread that
  // has none logs and gets 0.
  unsigned current_thread_index();
  void set_current_thread_index(unsigned index);

}  // namespace Vulkan
