// The Vulkan encode device's per-frame work: one compute dispatch samples the
// captured frame (cropped, scaled, flipped, cursor blended) and writes the Y
// and UV planes of the encoder's frame, in step with the encoder through the
// frame's timeline semaphores and its frame and queue locks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include <vulkan/vulkan.h>

#include "platform/linux/capture/dmabuf_image.h"
#include "platform/linux/capture/stream_format.h"

namespace vk {

  // Images per frame the encoder's frame record has room for.
  constexpr std::size_t max_frame_images = 8;

  // The encoder's frame as it keeps it per image: what the conversion waits
  // for and leaves behind for the encoder's next use.
  struct frame_state_t {
    std::array<VkImage, max_frame_images> img {};
    std::array<VkImageLayout, max_frame_images> layout {};
    std::array<VkAccessFlags, max_frame_images> access {};
    std::array<std::uint32_t, max_frame_images> queue_family {};
    std::array<VkSemaphore, max_frame_images> sem {};
    std::array<std::uint64_t, max_frame_images> sem_value {};
  };

  // The encoder's frame and queue as the conversion reaches them: FFmpeg's
  // Vulkan frame with its hooks, or images made directly on a device.
  class target_frame_t {
  public:
    virtual ~target_frame_t() = default;

    virtual int width() const = 0;
    virtual int height() const = 0;
    // 0 when the frame holds its images (asking for them when it holds none).
    virtual int get_buffer() = 0;

    virtual bool has_frame_hooks() const = 0;
    virtual void lock_frame() = 0;
    virtual void unlock_frame() = 0;
    virtual bool has_queue_hooks() const = 0;
    virtual void lock_queue(std::uint32_t family, std::uint32_t index) = 0;
    virtual void unlock_queue(std::uint32_t family, std::uint32_t index) = 0;

    // Read and written only while the frame is locked.
    virtual frame_state_t load() = 0;
    virtual void store(const frame_state_t &state) = 0;
  };

  struct queue_family_t {
    int index = -1;
    int count = 0;
    VkQueueFlags flags = 0;
  };

  // The encoder's Vulkan device: its handles and queue families.
  struct device_handles_t {
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    std::vector<queue_family_t> families;
  };

  // A captured frame made readable by the shader.
  struct source_image_t {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
  };

  // The shader's push constants.
  struct push_constants_t {
    float color_vec_y[4] {};
    float color_vec_u[4] {};
    float color_vec_v[4] {};
    float range_y[2] {};
    float range_uv[2] {};
    std::int32_t source_offset[2] {};
    std::int32_t source_size[2] {};
    std::int32_t output_size[2] {};
    std::int32_t cursor_position[2] {};
    std::int32_t cursor_size[2] {};  // width 0: no cursor
    std::int32_t flip = 0;
  };

  static_assert(sizeof(push_constants_t) == 108);

  // The first memory type in `allowed` with every `wanted` property; -1 when none.
  int find_memory_type(VkPhysicalDevice physical, std::uint32_t allowed, VkMemoryPropertyFlags wanted);

  // A sampled linear B8G8R8A8 image in host-visible memory, in the
  // preinitialised layout, holding `pixels` (rows of width x 4 bytes,
  // `pitch` apart) when given; 0 or -1 after an error line.
  int make_host_image(VkPhysicalDevice physical, VkDevice device, int width, int height, const std::uint8_t *pixels, std::size_t pitch, source_image_t &out);

  // Workgroups of one conversion to a width x height frame (16 x 16 each).
  std::array<std::uint32_t, 3> dispatch_size(int width, int height);

  class conversion_t {
  public:
    static constexpr std::size_t ring_size = 3;

    // Turns a captured image into a source image on the device; 0 on success.
    using import_fn = std::function<int(conversion_t &, const egl::img_descriptor_t &, source_image_t &)>;

    conversion_t(int source_width, int source_height, int offset_x, int offset_y);
    conversion_t(const conversion_t &) = delete;
    conversion_t &operator=(const conversion_t &) = delete;
    ~conversion_t();

    // Builds the pipeline, cursor and command ring on `device`; 0 or -1.
    // `p010` selects 16-bit plane views.
    int init(const device_handles_t &device, bool p010);

    void apply_colorspace(const video::colorspace_t &colorspace);

    // Converts `img` into the encoder's frame; 0 (also for an image that
    // holds no capture yet) or -1.
    int convert(target_frame_t &frame, const egl::img_descriptor_t &img);

    // The captured frame's first plane as a sampled image.
    int import_dmabuf(const egl::img_descriptor_t &img, source_image_t &out);

    // A new cursor bitmap (B, G, R, A rows of width x 4 bytes) or, without
    // pixels, an empty one; 0 or -1.
    int upload_cursor(int width, int height, const std::uint8_t *pixels);

    // How captured frames reach the device; import_dmabuf unless replaced.
    import_fn import;

    VkDevice device() const { return device_; }
    VkPhysicalDevice physical_device() const { return physical_; }
    std::uint32_t compute_family() const { return std::uint32_t(family_); }
    std::size_t ring_index() const { return ring_index_; }
    bool in_flight(std::size_t slot) const { return cmd_.in_flight[slot]; }
    VkFence fence(std::size_t slot) const { return cmd_.fences[slot]; }
    VkImage cursor_image() const { return cursor_.image.image; }
    const push_constants_t &push_constants() const { return push_; }

  private:
    struct cursor_image_t {
      source_image_t image;
      bool needs_transition = false;
    };

    void destroy_source(source_image_t &source);
    int make_target_views(const frame_state_t &state, std::size_t images);
    int wait_all(const char *failure);
    int record(std::size_t slot, const frame_state_t &state, std::size_t images);
    int submit(target_frame_t &frame, std::size_t slot, frame_state_t &state, std::size_t images);

    std::int32_t source_width_;
    std::int32_t source_height_;
    std::int32_t offset_x_;
    std::int32_t offset_y_;
    bool p010_ = false;

    VkPhysicalDevice physical_ = VK_NULL_HANDLE;
    VkDevice device_ = VK_NULL_HANDLE;
    int family_ = -1;
    VkQueue queue_ = VK_NULL_HANDLE;
    PFN_vkGetMemoryFdPropertiesKHR get_memory_fd_properties_ = nullptr;

    struct {
      VkShaderModule shader_module = VK_NULL_HANDLE;
      VkDescriptorSetLayout ds_layout = VK_NULL_HANDLE;
      VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
      VkPipeline pipeline = VK_NULL_HANDLE;
      VkDescriptorPool desc_pool = VK_NULL_HANDLE;
      std::array<VkDescriptorSet, ring_size> desc_sets {};
      VkSampler sampler = VK_NULL_HANDLE;
    } compute_;

    struct {
      VkCommandPool pool = VK_NULL_HANDLE;
      std::array<VkCommandBuffer, ring_size> ring {};
      std::array<VkFence, ring_size> fences {};
      std::array<bool, ring_size> in_flight {};
    } cmd_;

    std::size_t ring_index_ = 0;
    std::array<source_image_t, ring_size> sources_ {};

    struct {
      VkImageView y_view = VK_NULL_HANDLE;
      VkImageView uv_view = VK_NULL_HANDLE;
      bool made = false;
    } target_;

    cursor_image_t cursor_;
    std::uint64_t cursor_serial_ = static_cast<std::uint64_t>(-1);
    push_constants_t push_;
  };

}  // namespace vk
