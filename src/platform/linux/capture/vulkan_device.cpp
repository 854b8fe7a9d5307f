// The Vulkan encode device's GPU choice, frames and codec options.
#include "platform/linux/capture/vulkan_device.h"

#include <cstring>
#include <shared_mutex>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

#include "config/records/config.h"
#include "foundation/logging.h"
#include "platform/linux/capture/vulkan_conversion.h"
#include "platform/linux/services.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vulkan.h>
}

namespace vk {

  namespace {
    constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
      return std::uint32_t(a) | (std::uint32_t(b) << 8) | (std::uint32_t(c) << 16) | (std::uint32_t(d) << 24);
    }

    AVBufferRef *create_device(const char *device_string) {
      AVBufferRef *ctx = nullptr;
      if (av_hwdevice_ctx_create(&ctx, AV_HWDEVICE_TYPE_VULKAN, device_string, nullptr, 0) < 0) {
        av_buffer_unref(&ctx);
        return nullptr;
      }
      return ctx;
    }

    std::array<std::uint8_t, VK_UUID_SIZE> device_uuid(VkPhysicalDevice device) {
      VkPhysicalDeviceIDProperties id {};
      id.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
      VkPhysicalDeviceProperties2 properties {};
      properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
      properties.pNext = &id;
      vkGetPhysicalDeviceProperties2(device, &properties);
      std::array<std::uint8_t, VK_UUID_SIZE> uuid {};
      std::memcpy(uuid.data(), id.deviceUUID, VK_UUID_SIZE);
      return uuid;
    }
  }  // namespace

  std::optional<resolved_vulkan_device_t> resolve_vulkan_device(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
      return std::nullopt;
    }
    VkApplicationInfo app {};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo info {};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    if (vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) {
      return std::nullopt;
    }
    std::uint32_t count = 0;
    vkEnumeratePhysicalDevices(instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(instance, &count, devices.data());

    std::optional<resolved_vulkan_device_t> found;
    const auto major = std::int64_t(::major(st.st_rdev));
    const auto minor = std::int64_t(::minor(st.st_rdev));
    for (std::uint32_t i = 0; i < count && !found; ++i) {
      VkPhysicalDeviceDrmPropertiesEXT drm {};
      drm.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRM_PROPERTIES_EXT;
      VkPhysicalDeviceIDProperties id {};
      id.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
      id.pNext = &drm;
      VkPhysicalDeviceProperties2 properties {};
      properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
      properties.pNext = &id;
      vkGetPhysicalDeviceProperties2(devices[i], &properties);
      const bool render = drm.hasRender && drm.renderMajor == major && drm.renderMinor == minor;
      const bool primary = drm.hasPrimary && drm.primaryMajor == major && drm.primaryMinor == minor;
      if (render || primary) {
        resolved_vulkan_device_t r;
        r.device = std::to_string(i);
        std::memcpy(r.uuid.data(), id.deviceUUID, VK_UUID_SIZE);
        found = r;
      }
    }
    vkDestroyInstance(instance, nullptr);
    return found;
  }

  source_format_t source_format(std::uint32_t code) {
    constexpr VkComponentMapping identity {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
    constexpr VkComponentMapping swapped {VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_A};
    struct row_t {
      std::uint32_t a, b;
      source_format_t format;
    };

    static constexpr row_t table[] {
      {fourcc('A', 'B', '3', '0'), fourcc('X', 'B', '3', '0'), {VK_FORMAT_A2B10G10R10_UNORM_PACK32, identity}},
      {fourcc('A', 'R', '3', '0'), fourcc('X', 'R', '3', '0'), {VK_FORMAT_A2R10G10B10_UNORM_PACK32, identity}},
      {fourcc('A', 'B', '2', '4'), fourcc('X', 'B', '2', '4'), {VK_FORMAT_R8G8B8A8_UNORM, identity}},
      {fourcc('A', 'R', '2', '4'), fourcc('X', 'R', '2', '4'), {VK_FORMAT_B8G8R8A8_UNORM, identity}},
      {fourcc('A', 'B', '4', '8'), fourcc('X', 'B', '4', '8'), {VK_FORMAT_R16G16B16A16_UNORM, identity}},
      {fourcc('A', 'R', '4', '8'), fourcc('X', 'R', '4', '8'), {VK_FORMAT_R16G16B16A16_UNORM, swapped}},
      {fourcc('A', 'B', '4', 'H'), fourcc('X', 'B', '4', 'H'), {VK_FORMAT_R16G16B16A16_SFLOAT, identity}},
      {fourcc('A', 'R', '4', 'H'), fourcc('X', 'R', '4', 'H'), {VK_FORMAT_R16G16B16A16_SFLOAT, swapped}},
    };
    for (const auto &row : table) {
      if (code == row.a || code == row.b) {
        return row.format;
      }
    }
    QM_LOG(warning) << "Unknown DRM fourcc 0x" << std::hex << code << std::dec << ", assuming B8G8R8A8";
    return {VK_FORMAT_B8G8R8A8_UNORM, identity};
  }

  int init_hwdevice(platf::avcodec_encode_device_t *base, AVBufferRef **out) {
    auto *device = dynamic_cast<vk_vram_t *>(base);
    if (!device || !out) {
      return -1;
    }
    *out = nullptr;

    const bool explicit_path = device->render_node && !device->render_node->empty();
    const std::string path = explicit_path ? *device->render_node : platf::render_device_path();
    const auto fallback = [&]() -> int {
      *out = create_device(nullptr);
      return *out ? 0 : -1;
    };
    if (path.empty()) {
      return fallback();
    }
    if (path.front() != '/') {
      *out = create_device(path.c_str());
      if (*out) {
        return 0;
      }
      return explicit_path ? -1 : fallback();
    }

    const auto resolved = resolve_vulkan_device(path);
    if (!resolved) {
      if (explicit_path) {
        QM_LOG(error) << "Could not resolve exact Vulkan capture device " << path;
        return -1;
      }
      return fallback();
    }
    if (AVBufferRef *ctx = create_device(resolved->device.c_str())) {
      auto *hw = reinterpret_cast<AVHWDeviceContext *>(ctx->data);
      auto *vk_ctx = static_cast<AVVulkanDeviceContext *>(hw->hwctx);
      if (device_uuid(vk_ctx->phys_dev) == resolved->uuid) {
        *out = ctx;
        return 0;
      }
      QM_LOG(error) << "FFmpeg selected a Vulkan device that does not match capture device " << path;
      av_buffer_unref(&ctx);
    }
    return explicit_path ? -1 : fallback();
  }

#ifdef QUILLMERE_FFMPEG_VULKAN_SYNC
  namespace {
    // FFmpeg's Vulkan frame and the queue of its device, with their locks.
    class ffmpeg_frame_t: public target_frame_t {
    public:
      ffmpeg_frame_t(AVFrame *frame, AVBufferRef *frames_ref):
          frame_ {frame},
          frames_ref_ {frames_ref},
          frames_ {reinterpret_cast<AVHWFramesContext *>(frames_ref->data)},
          device_ {frames_->device_ctx},
          vk_frames_ {static_cast<AVVulkanFramesContext *>(frames_->hwctx)},
          vk_device_ {static_cast<AVVulkanDeviceContext *>(device_->hwctx)} {}

      int width() const override { return frame_->width; }

      int height() const override { return frame_->height; }

      int get_buffer() override {
        if (frame_->buf[0]) {
          return 0;
        }
        return av_hwframe_get_buffer(frames_ref_, frame_, 0) < 0 ? -1 : 0;
      }

      bool has_frame_hooks() const override { return vk_frames_->lock_frame && vk_frames_->unlock_frame; }

      void lock_frame() override { vk_frames_->lock_frame(frames_, vk_frame()); }

      void unlock_frame() override { vk_frames_->unlock_frame(frames_, vk_frame()); }

      bool has_queue_hooks() const override { return vk_device_->lock_queue && vk_device_->unlock_queue; }

      void lock_queue(std::uint32_t family, std::uint32_t index) override { vk_device_->lock_queue(device_, family, index); }

      void unlock_queue(std::uint32_t family, std::uint32_t index) override { vk_device_->unlock_queue(device_, family, index); }

      frame_state_t load() override {
        const auto *f = vk_frame();
        frame_state_t state;
        for (std::size_t i = 0; i < max_frame_images; ++i) {
          state.img[i] = f->img[i];
          state.layout[i] = f->layout[i];
          state.access[i] = f->access[i];
          state.queue_family[i] = f->queue_family[i];
          state.sem[i] = f->sem[i];
          state.sem_value[i] = f->sem_value[i];
        }
        return state;
      }

      void store(const frame_state_t &state) override {
        auto *f = vk_frame();
        for (std::size_t i = 0; i < max_frame_images && f->img[i]; ++i) {
          f->layout[i] = state.layout[i];
          f->access[i] = VkAccessFlagBits(state.access[i]);
          f->queue_family[i] = state.queue_family[i];
          f->sem_value[i] = state.sem_value[i];
        }
      }

    private:
      AVVkFrame *vk_frame() const { return reinterpret_cast<AVVkFrame *>(frame_->data[0]); }

      AVFrame *frame_;
      AVBufferRef *frames_ref_;
      AVHWFramesContext *frames_;
      AVHWDeviceContext *device_;
      AVVulkanFramesContext *vk_frames_;
      AVVulkanDeviceContext *vk_device_;
    };

    device_handles_t handles_of(const AVVulkanDeviceContext &ctx) {
      device_handles_t handles;
      handles.physical = ctx.phys_dev;
      handles.device = ctx.act_dev;
      for (int i = 0; i < ctx.nb_qf; ++i) {
        handles.families.push_back({ctx.qf[i].idx, ctx.qf[i].num, VkQueueFlags(ctx.qf[i].flags)});
      }
      return handles;
    }
  }  // namespace

  bool ffmpeg_has_vulkan_sync() {
    return true;
  }
#else
  bool ffmpeg_has_vulkan_sync() {
    return false;
  }
#endif

  vk_vram_t::vk_vram_t() = default;

  vk_vram_t::~vk_vram_t() {
    // The conversion waits for its work before the frame it writes goes.
    conversion_.reset();
    target_.reset();
    av_frame_free(&frame);
    av_buffer_unref(&frames_ctx_);
  }

  int vk_vram_t::set_frame(AVFrame *new_frame, AVBufferRef *hw_frames_ctx) {
    conversion_.reset();
    target_.reset();
    av_frame_free(&frame);
    av_buffer_unref(&frames_ctx_);
    frame = new_frame;
    if (!hw_frames_ctx) {
      return -1;
    }
    frames_ctx_ = av_buffer_ref(hw_frames_ctx);
    auto *frames = reinterpret_cast<AVHWFramesContext *>(frames_ctx_->data);
    auto *vk_ctx = static_cast<AVVulkanDeviceContext *>(frames->device_ctx->hwctx);
    const bool p010 = frames->sw_format == AV_PIX_FMT_P010LE;

    VkPhysicalDeviceProperties properties {};
    vkGetPhysicalDeviceProperties(vk_ctx->phys_dev, &properties);
    QM_LOG(info) << "Vulkan encode using GPU: " << properties.deviceName;

#ifdef QUILLMERE_FFMPEG_VULKAN_SYNC
    target_ = std::make_unique<ffmpeg_frame_t>(frame, frames_ctx_);
    conversion_ = std::make_unique<conversion_t>(source_width, source_height, offset_x, offset_y);
    if (conversion_->init(handles_of(*vk_ctx), p010) != 0) {
      conversion_.reset();
      return -1;
    }
    conversion_->apply_colorspace(colorspace);
    return 0;
#else
    (void) p010;
    QM_LOG(error) << "The Vulkan conversion needs FFmpeg's Vulkan frame and queue locks, which this FFmpeg lacks";
    return -1;
#endif
  }

  void vk_vram_t::apply_colorspace() {
    if (conversion_) {
      conversion_->apply_colorspace(colorspace);
    }
  }

  int vk_vram_t::convert(platf::img_t &img) {
    auto *descriptor = dynamic_cast<egl::img_descriptor_t *>(&img);
    if (!conversion_ || !target_ || !descriptor) {
      return -1;
    }
    return conversion_->convert(*target_, *descriptor);
  }

  void vk_vram_t::prepare_hw_frames(AVBufferRef *hw_frames_ctx) {
    auto *frames = reinterpret_cast<AVHWFramesContext *>(hw_frames_ctx->data);
    frames->initial_pool_size = 4;
    auto *vk_frames = static_cast<AVVulkanFramesContext *>(frames->hwctx);
    vk_frames->tiling = VK_IMAGE_TILING_OPTIMAL;
    // Video-encode-source usage (VK_IMAGE_USAGE_VIDEO_ENCODE_SRC_BIT_KHR).
    vk_frames->usage = VkImageUsageFlagBits(VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | 0x00004000);
  }

  void vk_vram_t::prepare_codec_options(AVCodecContext *ctx, AVDictionary **) {
    int mode;
    {
      std::shared_lock lk {config::config_lock};
      mode = config::video.vk_rc_mode;
    }
    // Variable bit rate: no floor under the rate.
    if (mode == 4) {
      ctx->rc_min_rate = 0;
    }
  }

  std::unique_ptr<platf::avcodec_encode_device_t> make_avcodec_encode_device(int width, int height, int offset_x, int offset_y, std::optional<std::string> render_node) {
    auto device = std::make_unique<vk_vram_t>();
    device->source_width = width;
    device->source_height = height;
    device->offset_x = offset_x;
    device->offset_y = offset_y;
    device->render_node = std::move(render_node);
    device->data = reinterpret_cast<void *>(&init_hwdevice);
    return device;
  }

}  // namespace vk
