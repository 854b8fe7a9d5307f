// The KMS capture display: one CRTC's scanned-out framebuffer, read straight
// from the card. The VRAM variant hands the framebuffer's DMA-BUF
// descriptors on; the RAM variant reads it back through EGL/OpenGL and
// blends the cursor plane in. Displays of the host's own virtual driver are
// paced by its presentations instead of a timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/capture/display.h"
#include "platform/linux/capture/dmabuf_image.h"
#include "platform/linux/capture/kms_cursor.h"
#include "platform/linux/capture/kms_drm.h"
#include "platform/linux/capture/kms_presentation.h"
#include "platform/linux/graphics/egl.h"

struct gbm_device;

namespace platf::kms {

  // A system-memory BGRA picture of the display's size.
  struct kms_img_t: platf::img_t {
    std::unique_ptr<std::uint8_t[]> pixels;  // what `data` points at
  };

  // The frame interval for a refresh rate in hundredths of a hertz (when
  // positive) or a whole frame rate; 0 when neither gives one.
  std::int64_t frame_interval_ns(int framerate, int framerate_x100);

  // What a connector's HDR_OUTPUT_METADATA blob says: HDR (PQ) or not, with
  // the reason logged; `metadata` receives its mastering values when given.
  bool hdr_blob_is_hdr(std::span<const std::uint8_t> blob);
  void hdr_blob_metadata(std::span<const std::uint8_t> blob, hdr_metadata_t &metadata);

  class display_t: public platf::display_t {
  public:
    display_t();
    ~display_t() override;

    // Binds the display to the monitor `name` selects; 0 or -1.
    int init(const std::string &name, int framerate, int framerate_x100);

    capture_status_e capture(const image_push_cb_t &push, const image_pull_cb_t &pull, bool *cursor) override;

    int dummy_img(img_t *) override { return 0; }

    bool is_hdr() override;
    bool get_hdr_metadata(hdr_metadata_t &metadata) override;
    void request_presentation_wakeup() override;
    bool is_presentation_paced() override;

    // One frame into `img` (pulled when needed).
    virtual capture_status_e snapshot(const image_pull_cb_t &pull, std::shared_ptr<img_t> &img, std::chrono::milliseconds timeout, bool cursor) = 0;

    // The current frame's planes (owned by `sd` afterwards) and its time.
    capture_status_e query_frame(egl::surface_descriptor_t &sd, std::optional<std::chrono::steady_clock::time_point> &frame_time);

    // Copies the cursor plane's image when its framebuffer or source changed.
    void update_cursor();

    // Devices.
    std::unique_ptr<card_t> card;  // card descriptor, helper, plane list, driver name
    int render_fd = -1;
    std::string render_node_path;

    // Geometry.
    std::int64_t frame_interval = 0;  // ns
    std::uint32_t src_width = 0;
    std::uint32_t src_height = 0;
    std::uint32_t img_offset_x = 0;
    std::uint32_t img_offset_y = 0;
    std::uint32_t plane_id = 0;
    std::uint32_t crtc_id = 0;
    std::int32_t crtc_index = -1;
    std::optional<std::uint32_t> connector_id;
    std::optional<std::uint64_t> hdr_metadata_blob;

    // Presentations of the own driver.
    bool presentation_events_required = false;
    std::unique_ptr<presentation_t> presentation;

    // Cursor plane and gamma table.
    std::int32_t cursor_plane_id = -1;
    bool cursor_visible = false;
    std::int32_t cursor_crtc_x = 0;
    std::int32_t cursor_crtc_y = 0;
    std::int32_t cursor_crtc_w = 0;
    std::int32_t cursor_crtc_h = 0;
    std::uint32_t cursor_width = 0;
    std::uint32_t cursor_height = 0;
    std::vector<std::uint8_t> cursor_pixels;
    std::uint64_t cursor_serial = 0;
    std::uint64_t cursor_src[4] {};
    std::uint32_t cursor_fb_id = 0;
    gamma_state_t gamma;

  protected:
    int card_fd() const { return card ? card->fd : -1; }

    // Follows the CRTC's GAMMA_LUT property.
    void update_gamma();
  };

  class display_vram_t final: public display_t {
  public:
    std::shared_ptr<img_t> alloc_img() override;
    std::unique_ptr<avcodec_encode_device_t> make_avcodec_encode_device(pix_fmt_e pix_fmt) override;
    // The native NVENC input for CUDA memory; none for the other types.
    std::unique_ptr<nvenc_encode_device_t> make_nvenc_encode_device(pix_fmt_e pix_fmt) override;
    capture_status_e snapshot(const image_pull_cb_t &pull, std::shared_ptr<img_t> &img, std::chrono::milliseconds timeout, bool cursor) override;

    std::uint64_t capture_sequence = 0;
  };

  class display_ram_t final: public display_t {
  public:
    ~display_ram_t() override;

    std::shared_ptr<img_t> alloc_img() override;
    std::unique_ptr<avcodec_encode_device_t> make_avcodec_encode_device(pix_fmt_e pix_fmt) override;
    capture_status_e snapshot(const image_pull_cb_t &pull, std::shared_ptr<img_t> &img, std::chrono::milliseconds timeout, bool cursor) override;

    // The GBM device on the card, its EGL display and a context; false after
    // an error line.
    bool make_egl();

  private:
    gbm_device *gbm_ = nullptr;
    egl::display_t egl_display_;
    std::optional<egl::ctx_t> ctx_;  // released before the display
  };

  // The factory's KMS constructor: the display for `name`, or empty.
  std::shared_ptr<platf::display_t> make_display(mem_type_e mem_type, const std::string &name, const video::config_t &config);

}  // namespace platf::kms
