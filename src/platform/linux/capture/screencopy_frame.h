// One screen-copy frame of the wlroots capture: the compositor announces the
// buffers it can fill, the host allocates a DMA-BUF of the announced format
// and size, wraps it into a wl_buffer through linux-dmabuf and asks for the
// copy; on "ready" the buffer's descriptor becomes the current frame. Shared
// memory copies are not supported. Only the capture thread touches it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/linux/graphics/dmabuf.h"

struct wl_buffer;
struct wl_output;
struct zwlr_screencopy_frame_v1;
struct zwlr_screencopy_manager_v1;
struct zwp_linux_buffer_params_v1;
struct zwp_linux_dmabuf_v1;
struct gbm_device;
struct gbm_bo;

namespace wl {

  enum class frame_status_e : std::int32_t {
    waiting = 0,
    ready = 1,
    failed = 2,
  };

  struct captured_frame_t {
    egl::surface_descriptor_t sd;  // only plane 0 is used
    std::optional<std::chrono::steady_clock::time_point> presentation_time;
  };

  // The exported descriptor of a buffer the compositor copies into.
  struct allocated_buffer_t {
    int fd = -1;  // owned by the caller
    std::uint32_t stride = 0;
    std::uint64_t modifier = 0;
  };

  // Where frame buffers come from: GBM on the render node; tests on a
  // machine without one hand in their own.
  class buffer_allocator_t {
  public:
    virtual ~buffer_allocator_t() = default;

    // A buffer for the frame in flight; empty after its error line.
    virtual std::optional<allocated_buffer_t> allocate(std::int32_t width, std::int32_t height, std::uint32_t format) = 0;

    // Drops the buffer object of the frame in flight; the exported
    // descriptor keeps the memory alive.
    virtual void release() = 0;
  };

  // GBM on platf::render_device_path(), the device made on first use.
  std::unique_ptr<buffer_allocator_t> make_gbm_allocator();

  class frame_capture_t {
  public:
    frame_capture_t();
    frame_capture_t(const frame_capture_t &) = delete;
    frame_capture_t &operator=(const frame_capture_t &) = delete;
    ~frame_capture_t();

    void set_allocator(std::unique_ptr<buffer_allocator_t> allocator);

    // Sends capture_output and waits for the compositor's events from the
    // next dispatch on. A request still unanswered from before is destroyed
    // first, so its late events cannot touch the new frame.
    void request(zwlr_screencopy_manager_v1 *manager, wl_output *output, bool overlay_cursor, zwp_linux_dmabuf_v1 *linux_dmabuf);

    // Destroys the frame in flight with its params, buffer object and
    // wl_buffer, and closes the descriptors of the slot being filled.
    void abandon() noexcept;

    frame_status_e status() const { return status_; }

    // The last finished frame.
    captured_frame_t &current() { return *current_; }

    bool y_invert() const { return y_invert_; }

    // Screen-copy frame events.
    static void on_buffer(void *data, zwlr_screencopy_frame_v1 *frame, std::uint32_t format, std::uint32_t width, std::uint32_t height, std::uint32_t stride);
    static void on_flags(void *data, zwlr_screencopy_frame_v1 *frame, std::uint32_t flags);
    static void on_ready(void *data, zwlr_screencopy_frame_v1 *frame, std::uint32_t tv_sec_hi, std::uint32_t tv_sec_lo, std::uint32_t tv_nsec);
    static void on_failed(void *data, zwlr_screencopy_frame_v1 *frame);
    static void on_damage(void *data, zwlr_screencopy_frame_v1 *frame, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);
    static void on_linux_dmabuf(void *data, zwlr_screencopy_frame_v1 *frame, std::uint32_t format, std::uint32_t width, std::uint32_t height);
    static void on_buffer_done(void *data, zwlr_screencopy_frame_v1 *frame);

    // Buffer-params events.
    static void on_params_created(void *data, zwp_linux_buffer_params_v1 *params, wl_buffer *buffer);
    static void on_params_failed(void *data, zwp_linux_buffer_params_v1 *params);

  private:
    struct shm_offer_t {
      bool offered = false;
      std::uint32_t format = 0;
      std::uint32_t width = 0;
      std::uint32_t height = 0;
      std::uint32_t stride = 0;
    };

    struct dmabuf_offer_t {
      bool offered = false;
      std::uint32_t format = 0;
      std::uint32_t width = 0;
      std::uint32_t height = 0;
    };

    captured_frame_t &filling() { return current_ == &slots_[0] ? slots_[1] : slots_[0]; }

    void fail_frame() noexcept;
    // Leaves a params object whose create is unanswered to answer alone.
    void orphan_params() noexcept;
    void drop_buffer() noexcept;

    frame_status_e status_ = frame_status_e::ready;
    captured_frame_t slots_[2];
    captured_frame_t *current_ = &slots_[0];
    zwp_linux_dmabuf_v1 *linux_dmabuf_ = nullptr;  // not owned
    shm_offer_t shm_offer_;
    dmabuf_offer_t dmabuf_offer_;
    std::unique_ptr<buffer_allocator_t> allocator_;
    zwlr_screencopy_frame_v1 *frame_ = nullptr;  // the request in flight
    zwp_linux_buffer_params_v1 *params_ = nullptr;
    wl_buffer *buffer_ = nullptr;
    bool y_invert_ = false;
  };

}  // namespace wl
