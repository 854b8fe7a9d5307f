// One screen-copy frame of the wlroots capture: the compositor announces the
// buffers it can fill, the host allocates a DMA-BUF of the announced format
// and size, wraps it into a wl_buffer through linux-dmabuf and asks for the
// copy; on "ready" the buffer's descriptor becomes the current frame. Where
// the compositor offers no DMA-BUF, or the host cannot make or import one
// (no GPU), a frame that accepts shared memory is copied into a memfd-backed
// wl_shm buffer instead. Only the capture thread touches it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/linux/graphics/dmabuf.h"

struct wl_buffer;
struct wl_shm;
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

  // A frame the compositor copied into shared memory: its mapping stays
  // valid until the slot is filled again or the frame state goes.
  struct shm_view_t {
    const std::uint8_t *data = nullptr;  // null: the frame is a DMA-BUF
    std::uint32_t stride = 0;
    std::uint32_t format = 0;  // wl_shm format code
  };

  struct captured_frame_t {
    egl::surface_descriptor_t sd;  // only plane 0 is used; size also for shared memory
    std::optional<std::chrono::steady_clock::time_point> presentation_time;
    shm_view_t shm;
  };

  // Whether a wl_shm format can be copied into a BGRA picture.
  bool shm_format_supported(std::uint32_t format);

  // Copies a shared-memory frame of `width` x `height` into a BGRA picture
  // with `dst_stride` bytes a row, upright (rows taken bottom-up when the
  // frame is y-inverted) and with red and blue swapped for the formats that
  // store them the other way round; false for a format it cannot copy.
  bool copy_shm_frame(const shm_view_t &frame, bool y_invert, std::int32_t width, std::int32_t height, std::uint8_t *dst, std::size_t dst_stride);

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

    // Lets frames fall back to shared memory (a display that reads frames
    // on the CPU); off, a frame without a usable DMA-BUF fails.
    void accept_shm(bool accept) { accept_shm_ = accept; }

    // Stops asking for DMA-BUFs: the host cannot use them (no import), so
    // every frame goes through shared memory.
    void shm_only() { dmabuf_usable_ = false; }

    bool dmabuf_usable() const { return dmabuf_usable_; }

    // Sends capture_output and waits for the compositor's events from the
    // next dispatch on. A request still unanswered from before is destroyed
    // first, so its late events cannot touch the new frame.
    void request(zwlr_screencopy_manager_v1 *manager, wl_output *output, bool overlay_cursor, zwp_linux_dmabuf_v1 *linux_dmabuf, wl_shm *shm = nullptr);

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

    // A memfd-backed wl_shm buffer, kept per slot while the offer stays.
    struct shm_buffer_t {
      int fd = -1;
      std::uint8_t *map = nullptr;
      std::size_t size = 0;
      wl_buffer *buffer = nullptr;
      shm_offer_t offer;

      void reset() noexcept;
    };

    captured_frame_t &filling() { return current_ == &slots_[0] ? slots_[1] : slots_[0]; }

    shm_buffer_t &shm_buffer_of(const captured_frame_t &slot) { return &slot == &slots_[0] ? shm_buffers_[0] : shm_buffers_[1]; }

    // Starts the DMA-BUF copy into `slot`; false when no buffer could be
    // made (logged), with nothing sent.
    bool copy_into_dmabuf(captured_frame_t &slot);

    // Starts the shared-memory copy into `slot`; false after an error line.
    bool copy_into_shm(captured_frame_t &slot);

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
    wl_shm *shm_ = nullptr;  // not owned
    shm_buffer_t shm_buffers_[2];  // one per slot
    bool accept_shm_ = false;
    bool dmabuf_usable_ = true;
    bool y_invert_ = false;
  };

}  // namespace wl
