// A Wayland compositor of our own on libwayland-server, for what no real
// compositor here can show: outputs with chosen events, globals left out or
// announced at newer versions, and screen-copy frames that are filled with a
// known pattern (in a DMA-BUF or in shared memory), fail, or are never
// answered. It serves on its own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wayland_test {

  struct output_spec_t {
    std::vector<std::pair<std::int32_t, std::int32_t>> modes {{1280, 720}};  // one mode event each, in order
    std::optional<std::string> name;  // xdg-output name; none: not sent
    std::string description;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t logical_width = 0;  // 0: the last mode's size
    std::int32_t logical_height = 0;
  };

  enum class frame_answer_e {
    pattern,  // copy fills the buffer and the frame is ready
    failed,  // the frame fails after copy
    silent,  // nothing is sent for the frame
    params_failed,  // the DMA-BUF cannot be made into a wl_buffer
  };

  struct frame_spec_t {
    bool offer_shm = false;
    bool offer_dmabuf = true;
    std::uint32_t format = 0x34325258;  // DRM XRGB8888
    // The shared-memory offer: a wl_shm format, and the row stride (0: the
    // width × 4); frames copied there carry the y-invert flag when asked,
    // with their rows stored bottom-up.
    std::uint32_t shm_format = 1;  // WL_SHM_FORMAT_XRGB8888
    std::uint32_t shm_stride = 0;
    bool y_invert = false;
    std::int32_t width = 1280;
    std::int32_t height = 720;
    frame_answer_e answer = frame_answer_e::pattern;
    std::uint32_t tv_sec_hi = 0;
    std::uint32_t tv_sec_lo = 5;
    std::uint32_t tv_nsec = 250;
    // A KMS card through which buffers exported read-only (GBM's) are
    // written, as a GPU would: imported there and mapped as dumb buffers.
    std::string card;
  };

  struct compositor_spec_t {
    std::vector<output_spec_t> outputs {output_spec_t {}};
    std::uint32_t xdg_output_version = 3;  // 0: not announced
    std::uint32_t screencopy_version = 3;
    std::uint32_t linux_dmabuf_version = 4;
    frame_spec_t frames;
  };

  // The pixel the pattern puts at (x, y) of frame n (counted from 1): XRGB.
  std::uint32_t pattern_pixel(std::uint32_t frame, std::int32_t x, std::int32_t y);

  class stand_in_compositor_t {
  public:
    explicit stand_in_compositor_t(compositor_spec_t spec);
    ~stand_in_compositor_t();
    stand_in_compositor_t(const stand_in_compositor_t &) = delete;
    stand_in_compositor_t &operator=(const stand_in_compositor_t &) = delete;

    // Listens in a private runtime folder and starts serving; false with
    // the reason in error() otherwise.
    bool start();

    // Stops serving and closes every client, as a compositor that goes away.
    void stop();

    // Points XDG_RUNTIME_DIR and WAYLAND_DISPLAY of this process at it,
    // until the compositor object goes (start() already sets the first).
    void export_environment() const;

    // How later frames are answered.
    void set_frames(const frame_spec_t &frames);

    // The version a client bound `interface` at; 0 when none did.
    std::uint32_t bound_version(const std::string &interface) const;

    // capture_output requests seen so far, and frames the client destroyed.
    int frame_requests() const;
    int frames_destroyed() const;

    // Frames copied into a shared-memory buffer, and into a DMA-BUF.
    int shm_copies() const;
    int dmabuf_copies() const;

    const std::string &error() const;

    struct impl_t;

  private:
    std::unique_ptr<impl_t> impl_;
  };

}  // namespace wayland_test
