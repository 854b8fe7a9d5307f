// The Vulkan encode device: it makes FFmpeg's Vulkan device on the capture's
// own GPU, prepares FFmpeg's frames and codec options, maps captured DMA-BUF
// formats to Vulkan and converts each frame with one compute dispatch. The
// conversion needs FFmpeg's Vulkan frame and queue locks; with an FFmpeg that
// lacks them set_frame refuses.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <vulkan/vulkan.h>

#include "platform/linux/capture/display.h"

namespace vk {

  // The GPU of a render node: FFmpeg's device string (its index in
  // vkEnumeratePhysicalDevices order) and its device UUID.
  struct resolved_vulkan_device_t {
    std::string device;
    std::array<std::uint8_t, VK_UUID_SIZE> uuid {};
  };

  // The physical device whose render (or else primary) node has the major
  // and minor numbers of the character device at `path`; none otherwise.
  std::optional<resolved_vulkan_device_t> resolve_vulkan_device(const std::string &path);

  // Sampling format and channel order of a captured fourcc; an unknown one
  // is read as B8G8R8A8 after one warning.
  struct source_format_t {
    VkFormat format;
    VkComponentMapping components;
  };

  source_format_t source_format(std::uint32_t fourcc);

  class conversion_t;
  class target_frame_t;

  class vk_vram_t: public platf::avcodec_encode_device_t {
  public:
    vk_vram_t();
    ~vk_vram_t() override;

    int convert(platf::img_t &img) override;
    void apply_colorspace() override;
    int set_frame(AVFrame *frame, AVBufferRef *hw_frames_ctx) override;
    void prepare_hw_frames(AVBufferRef *hw_frames_ctx) override;
    void prepare_codec_options(AVCodecContext *ctx, AVDictionary **options) override;

    std::int32_t source_width = 0;
    std::int32_t source_height = 0;
    std::int32_t offset_x = 0;
    std::int32_t offset_y = 0;
    std::optional<std::string> render_node;  // the capture device's node, when known

  private:
    AVBufferRef *frames_ctx_ = nullptr;  // a reference of our own
    std::unique_ptr<target_frame_t> target_;
    std::unique_ptr<conversion_t> conversion_;
  };

  // True when the linked FFmpeg has the Vulkan frame and queue locks the
  // conversion synchronises through.
  bool ffmpeg_has_vulkan_sync();

  // FFmpeg's Vulkan device for `device` (a vk_vram_t): 0 with *out set, or -1.
  int init_hwdevice(platf::avcodec_encode_device_t *device, AVBufferRef **out);

  std::unique_ptr<platf::avcodec_encode_device_t> make_avcodec_encode_device(int width, int height, int offset_x, int offset_y, std::optional<std::string> render_node = std::nullopt);

}  // namespace vk
