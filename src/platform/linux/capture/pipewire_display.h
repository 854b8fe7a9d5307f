// The common base of the displays that receive the screen as a PipeWire
// stream (portal, KWin, gamescope): initialisation and format negotiation,
// the capture loop, images, encode devices and HDR reports. The derived
// displays pick the node and a few negotiation policies.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/capture/display.h"
#include "platform/linux/capture/dmabuf_image.h"
#include "platform/linux/capture/pipewire_stream.h"
#include "platform/linux/capture/wayland.h"

namespace pipewire {

  struct image_t: egl::img_descriptor_t {
    std::optional<std::uint32_t> chunk_flags;  // of the first data chunk
    std::vector<std::uint8_t> pixels;  // a memory frame, or a dummy frame
  };

  // One Wayland output as the geometry completion reads it.
  struct output_t {
    std::string name;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t logical_width = 0;
    std::int32_t logical_height = 0;
  };

  // The outputs of a connected compositor (xdg-output positions and logical
  // sizes); empty when it has none or cannot be read.
  std::vector<output_t> read_outputs(wl_display *display);

  // The frame interval for a configuration: from the hundredths when given,
  // else from the whole rate; logs the requested rate.
  std::chrono::nanoseconds frame_interval(int framerate, int framerate_x100);

  // Fills missing logical and desktop sizes of `d` from `outputs`.
  void complete_geometry_from(platf::display_t &d, const std::vector<output_t> &outputs);

  // DMA-BUF formats the EGL display on `display` can import, in the order of
  // the format table, and whether its vendor is NVIDIA. Without an EGL
  // display or its DMA-BUF queries the list stays empty.
  struct egl_formats_t {
    std::vector<dmabuf_format_info_t> formats;
    bool nvidia = false;
  };

  egl_formats_t query_egl_formats(wl_display *display);

  class pipewire_display_t: public platf::display_t {
  public:
    pipewire_display_t();
    ~pipewire_display_t() override;

    // 0 when the stream negotiated; -1 after the logged failure.
    int init(platf::mem_type_e mem_type, const std::string &display_name, const video::config_t &config);

    platf::capture_status_e capture(const platf::image_push_cb_t &push_captured_image_cb, const platf::image_pull_cb_t &pull_free_image_cb, bool *cursor) override;
    std::shared_ptr<platf::img_t> alloc_img() override;
    int dummy_img(platf::img_t *img) override;
    std::unique_ptr<platf::avcodec_encode_device_t> make_avcodec_encode_device(platf::pix_fmt_e pix_fmt) override;
    bool is_hdr() override;
    bool get_hdr_metadata(platf::hdr_metadata_t &metadata) override;

    // The compositor session: the PipeWire remote (-1: the default daemon),
    // node and object serial to capture, and the capture offset and size.
    // Negative when the display was not found.
    virtual int select_stream(const std::string &display_name, int &fd, std::uint32_t &node_id, std::uint64_t &object_serial) = 0;

    virtual void complete_geometry();

    // True when the end of the stream was handled, with the status to return.
    virtual bool on_stream_ended(platf::capture_status_e &status) {
      (void) status;
      return false;
    }

    virtual bool stream_format_usable() { return true; }

    virtual bool accepts_negotiated_size(std::int32_t w, std::int32_t h) {
      (void) w;
      (void) h;
      return true;
    }

    virtual int size_settle_ms() { return 0; }

    // Null: the default Wayland display.
    virtual const char *wayland_display_name() { return nullptr; }

    std::shared_ptr<shared_state_t> shared_state() const { return shared_; }

    pipewire_t &stream() { return pw_; }

    // Replaced by tests; by default read from the compositor.
    std::function<egl_formats_t(wl_display *)> egl_query = query_egl_formats;

    std::vector<dmabuf_format_info_t> dmabuf_formats;
    bool nvidia_egl = false;
    bool private_display = false;
    std::chrono::nanoseconds frame_interval_ns {0};
    int requested_framerate = 0;
    std::uint64_t frame_counter = 0;

  protected:
    wl::display_handle_t wayland_;

  private:
    int negotiate();
    // The frame's format is usable and its size is still the display's.
    bool frame_acceptable_now();

    pipewire_t pw_;
    std::shared_ptr<shared_state_t> shared_;
  };

}  // namespace pipewire
