// The Vulkan encode device: it makes FFmpeg's Vulkan device on the capture's
// own GPU, prepares FFmpeg's frames and codec options, and maps captured
// DMA-BUF formats to Vulkan. The compute conversion into FFmpeg's frames
// needs FFmpeg's Vulkan frame and queue locks, which this FFmpeg lacks.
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

  class vk_vram_t: public platf::avcodec_encode_device_t {
  public:
    int set_frame(AVFrame *frame, AVBufferRef *hw_frames_ctx) override;
    void prepare_hw_frames(AVBufferRef *hw_frames_ctx) override;
    void prepare_codec_options(AVCodecContext *ctx, AVDictionary **options) override;

    std::int32_t source_width = 0;
    std::int32_t source_height = 0;
    std::int32_t offset_x = 0;
    std::int32_t offset_y = 0;
    std::optional<std::string> render_node;  // the capture device's node, when known
  };

  // FFmpeg's Vulkan device for `device` (a vk_vram_t): 0 with *out set, or -1.
  int init_hwdevice(platf::avcodec_encode_device_t *device, AVBufferRef **out);

  std::unique_ptr<platf::avcodec_encode_device_t> make_avcodec_encode_device(int width, int height, int offset_x, int offset_y, std::optional<std::string> render_node = std::nullopt);

}  // namespace vk
