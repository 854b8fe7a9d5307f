// Screen-copy frames into DMA-BUF buffers, or into shared memory where no
// DMA-BUF can be had.
#include "platform/linux/capture/screencopy_frame.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/logging.h"
#include "linux-dmabuf-unstable-v1-client-protocol.h"
#include "platform/linux/graphics/gbm.h"
#include "platform/linux/services.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace wl {

  namespace {
    // Larger than any output a stream can carry; guards the allocation
    // against what a compositor may announce.
    constexpr std::uint32_t max_buffer_side = 16384;

    const zwlr_screencopy_frame_v1_listener frame_listener {
      .buffer = frame_capture_t::on_buffer,
      .flags = frame_capture_t::on_flags,
      .ready = frame_capture_t::on_ready,
      .failed = frame_capture_t::on_failed,
      .damage = frame_capture_t::on_damage,
      .linux_dmabuf = frame_capture_t::on_linux_dmabuf,
      .buffer_done = frame_capture_t::on_buffer_done,
    };

    const zwp_linux_buffer_params_v1_listener params_listener {
      .created = frame_capture_t::on_params_created,
      .failed = frame_capture_t::on_params_failed,
    };

    class gbm_allocator_t final: public buffer_allocator_t {
    public:
      ~gbm_allocator_t() override {
        release();
        if (device_) {
          gbm::gbm_device_destroy(device_);
        }
        if (render_fd_ >= 0) {
          close(render_fd_);
        }
      }

      std::optional<allocated_buffer_t> allocate(std::int32_t width, std::int32_t height, std::uint32_t format) override {
        if (!device_ && !open_device()) {
          QM_LOG(error) << "Failed to initialize GBM";
          return std::nullopt;
        }
        release();
        bo_ = gbm::gbm_bo_create(device_, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), format, gbm::bo_use_rendering);
        if (!bo_) {
          QM_LOG(error) << "Failed to create GBM buffer";
          return std::nullopt;
        }
        allocated_buffer_t buffer;
        buffer.fd = gbm::gbm_bo_get_fd(bo_);
        if (buffer.fd < 0) {
          QM_LOG(error) << "Failed to get buffer FD";
          release();
          return std::nullopt;
        }
        buffer.stride = gbm::gbm_bo_get_stride(bo_);
        buffer.modifier = gbm::gbm_bo_get_modifier(bo_);
        return buffer;
      }

      void release() override {
        if (bo_) {
          gbm::gbm_bo_destroy(bo_);
          bo_ = nullptr;
        }
      }

    private:
      bool open_device() {
        if (!gbm::loaded()) {
          QM_LOG(error) << "[wayland] libgbm is not loaded";
          return false;
        }
        const auto path = platf::render_device_path();
        render_fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (render_fd_ < 0) {
          QM_LOG(error) << "[wayland] Failed to open DRM render node: " << path;
          return false;
        }
        device_ = gbm::gbm_create_device(render_fd_);
        if (!device_) {
          close(render_fd_);
          render_fd_ = -1;
          QM_LOG(error) << "[wayland] Failed to create GBM device";
          return false;
        }
        return true;
      }

      gbm_device *device_ = nullptr;
      int render_fd_ = -1;  // the descriptor the device was made on
      gbm_bo *bo_ = nullptr;  // buffer of the frame in flight
    };

    frame_capture_t &state_of(void *data) {
      return *static_cast<frame_capture_t *>(data);
    }

    // wl_shm format codes (the two 8888 ones are not fourccs).
    constexpr std::uint32_t shm_argb8888 = 0;
    constexpr std::uint32_t shm_xrgb8888 = 1;
    constexpr std::uint32_t shm_abgr8888 = 0x34324241;
    constexpr std::uint32_t shm_xbgr8888 = 0x34324258;

    bool red_first(std::uint32_t format) {
      return format == shm_abgr8888 || format == shm_xbgr8888;
    }

    using u32x4_t = std::uint32_t __attribute__((vector_size(16)));

    // [A|X]BGR8888 to [A|X]RGB8888: red and blue change places.
    template<class T>
    T swap_red_blue(T p) {
      return (p & 0xFF00FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16);
    }
  }  // namespace

  bool shm_format_supported(std::uint32_t format) {
    return format == shm_argb8888 || format == shm_xrgb8888 || red_first(format);
  }

  bool copy_shm_frame(const shm_view_t &frame, bool y_invert, std::int32_t width, std::int32_t height, std::uint8_t *dst, std::size_t dst_stride) {
    if (!frame.data || !shm_format_supported(frame.format) || width <= 0 || height <= 0) {
      return false;
    }
    const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
    if (frame.stride < row_bytes || dst_stride < row_bytes) {
      return false;
    }
    auto source_row = [&](std::int32_t y) {
      const auto from = static_cast<std::size_t>(y_invert ? height - 1 - y : y);
      return frame.data + from * frame.stride;
    };
    if (!red_first(frame.format)) {
      // Little-endian [A|X]RGB8888 is BGRA in memory already.
      if (!y_invert && frame.stride == dst_stride) {
        std::memcpy(dst, frame.data, dst_stride * static_cast<std::size_t>(height - 1) + row_bytes);
        return true;
      }
      for (std::int32_t y = 0; y < height; ++y) {
        std::memcpy(dst + static_cast<std::size_t>(y) * dst_stride, source_row(y), row_bytes);
      }
      return true;
    }
    for (std::int32_t y = 0; y < height; ++y) {
      const auto *in = source_row(y);
      auto *out = dst + static_cast<std::size_t>(y) * dst_stride;
      std::int32_t x = 0;
      // Four pixels at a time in plain 32-bit lanes (SSE2 has no byte shuffle).
      for (; x + 4 <= width; x += 4) {
        u32x4_t p;
        std::memcpy(&p, in + static_cast<std::size_t>(x) * 4, sizeof(p));
        p = swap_red_blue(p);
        std::memcpy(out + static_cast<std::size_t>(x) * 4, &p, sizeof(p));
      }
      for (; x < width; ++x) {
        std::uint32_t p;
        std::memcpy(&p, in + static_cast<std::size_t>(x) * 4, 4);
        p = swap_red_blue(p);
        std::memcpy(out + static_cast<std::size_t>(x) * 4, &p, 4);
      }
    }
    return true;
  }

  void frame_capture_t::shm_buffer_t::reset() noexcept {
    if (buffer) {
      wl_buffer_destroy(buffer);
      buffer = nullptr;
    }
    if (map) {
      munmap(map, size);
      map = nullptr;
    }
    if (fd >= 0) {
      close(fd);
      fd = -1;
    }
    size = 0;
    offer = {};
  }

  std::unique_ptr<buffer_allocator_t> make_gbm_allocator() {
    return std::make_unique<gbm_allocator_t>();
  }

  frame_capture_t::frame_capture_t(): allocator_ {make_gbm_allocator()} {}

  frame_capture_t::~frame_capture_t() {
    abandon();
    shm_buffers_[0].reset();
    shm_buffers_[1].reset();
    egl::close_planes(slots_[0].sd);
    egl::close_planes(slots_[1].sd);
  }

  void frame_capture_t::set_allocator(std::unique_ptr<buffer_allocator_t> allocator) {
    abandon();
    allocator_ = std::move(allocator);
  }

  void frame_capture_t::request(zwlr_screencopy_manager_v1 *manager, wl_output *output, bool overlay_cursor, zwp_linux_dmabuf_v1 *linux_dmabuf, wl_shm *shm) {
    abandon();
    shm_offer_ = {};
    dmabuf_offer_ = {};
    linux_dmabuf_ = linux_dmabuf;
    shm_ = shm;
    frame_ = zwlr_screencopy_manager_v1_capture_output(manager, overlay_cursor ? 1 : 0, output);
    zwlr_screencopy_frame_v1_add_listener(frame_, &frame_listener, this);
    status_ = frame_status_e::waiting;
  }

  void frame_capture_t::drop_buffer() noexcept {
    if (buffer_) {
      wl_buffer_destroy(buffer_);
      buffer_ = nullptr;
    }
    if (allocator_) {
      allocator_->release();
    }
  }

  void frame_capture_t::abandon() noexcept {
    if (!frame_ && !params_ && !buffer_) {
      return;
    }
    orphan_params();
    drop_buffer();
    if (frame_) {
      zwlr_screencopy_frame_v1_destroy(frame_);
      frame_ = nullptr;
    }
    egl::close_planes(filling().sd);
  }

  // params_ is set only while its create request is unanswered. Destroying
  // it then is not safe: the answer may carry a new wl_buffer, libwayland
  // does not register an object created by an event for a destroyed proxy,
  // and the compositor's next new object then ends the connection (EINVAL).
  // The orphan answers with no owner; what it brings is destroyed at once.
  void frame_capture_t::orphan_params() noexcept {
    if (params_) {
      wl_proxy_set_user_data(reinterpret_cast<wl_proxy *>(params_), nullptr);
      params_ = nullptr;
    }
  }

  void frame_capture_t::fail_frame() noexcept {
    orphan_params();
    if (frame_) {
      zwlr_screencopy_frame_v1_destroy(frame_);
      frame_ = nullptr;
    }
    status_ = frame_status_e::failed;
  }

  void frame_capture_t::on_buffer(void *data, zwlr_screencopy_frame_v1 *, std::uint32_t format, std::uint32_t width, std::uint32_t height, std::uint32_t stride) {
    state_of(data).shm_offer_ = {true, format, width, height, stride};
  }

  void frame_capture_t::on_flags(void *data, zwlr_screencopy_frame_v1 *, std::uint32_t flags) {
    auto &state = state_of(data);
    state.y_invert_ = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
    QM_LOG(verbose) << "Frame flags: " << flags << (state.y_invert_ ? " (y_invert)" : "");
  }

  void frame_capture_t::on_ready(void *data, zwlr_screencopy_frame_v1 *, std::uint32_t tv_sec_hi, std::uint32_t tv_sec_lo, std::uint32_t tv_nsec) {
    auto &state = state_of(data);
    // The descriptors of the previous frame that nobody took over.
    egl::close_planes(state.current_->sd);
    state.current_ = &state.filling();

    // The compositor's CLOCK_MONOTONIC; a value past what the clock can hold
    // is kept at its largest.
    const auto seconds = (static_cast<unsigned __int128>(tv_sec_hi) << 32) | tv_sec_lo;
    const auto ns = seconds * 1'000'000'000u + tv_nsec;
    const auto limit = static_cast<unsigned __int128>(INT64_MAX);
    state.current_->presentation_time = std::chrono::steady_clock::time_point {std::chrono::nanoseconds {static_cast<std::int64_t>(ns > limit ? limit : ns)}};

    state.drop_buffer();
    if (state.frame_) {
      zwlr_screencopy_frame_v1_destroy(state.frame_);
      state.frame_ = nullptr;
    }
    state.status_ = frame_status_e::ready;
  }

  void frame_capture_t::on_failed(void *data, zwlr_screencopy_frame_v1 *) {
    auto &state = state_of(data);
    QM_LOG(error) << "[wayland] Frame capture failed";
    state.drop_buffer();
    egl::close_planes(state.filling().sd);
    state.fail_frame();
  }

  void frame_capture_t::on_damage(void *, zwlr_screencopy_frame_v1 *, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}

  void frame_capture_t::on_linux_dmabuf(void *data, zwlr_screencopy_frame_v1 *, std::uint32_t format, std::uint32_t width, std::uint32_t height) {
    state_of(data).dmabuf_offer_ = {true, format, width, height};
  }

  void frame_capture_t::on_buffer_done(void *data, zwlr_screencopy_frame_v1 *) {
    auto &state = state_of(data);
    auto &slot = state.filling();
    const bool dmabuf = state.dmabuf_offer_.offered && state.linux_dmabuf_ && state.dmabuf_usable_;
    const bool shm = state.accept_shm_ && state.shm_offer_.offered && state.shm_;
    if (dmabuf) {
      if (state.copy_into_dmabuf(slot)) {
        return;
      }
      if (!shm) {
        state.fail_frame();
        return;
      }
      // No buffer from the render node (none on this machine): the
      // compositor's shared memory serves every later frame too.
      QM_LOG(warning) << "[wayland] No DMA-BUF for screen copy; frames are copied through shared memory";
      state.dmabuf_usable_ = false;
    }
    if (shm) {
      if (!state.copy_into_shm(slot)) {
        state.fail_frame();
      }
      return;
    }
    if (state.shm_offer_.offered && !state.accept_shm_) {
      QM_LOG(warning) << "[wayland] SHM capture not implemented";
    } else if (state.shm_offer_.offered && !state.shm_) {
      QM_LOG(error) << "[wayland] The compositor offers shared memory but no wl_shm";
    } else {
      QM_LOG(error) << "[wayland] No supported buffer types";
    }
    state.fail_frame();
  }

  bool frame_capture_t::copy_into_dmabuf(captured_frame_t &slot) {
    const auto &offer = dmabuf_offer_;
    if (offer.width == 0 || offer.height == 0 || offer.width > max_buffer_side || offer.height > max_buffer_side) {
      QM_LOG(error) << "[wayland] Unusable buffer size offered: " << offer.width << 'x' << offer.height;
      return false;
    }

    egl::close_planes(slot.sd);
    slot.sd.width = static_cast<std::int32_t>(offer.width);
    slot.sd.height = static_cast<std::int32_t>(offer.height);
    slot.sd.fourcc = offer.format;
    slot.presentation_time.reset();
    slot.shm = {};
    const auto buffer = allocator_ ? allocator_->allocate(slot.sd.width, slot.sd.height, offer.format) : std::nullopt;
    if (!buffer) {
      return false;
    }
    slot.sd.fds[0] = buffer->fd;
    slot.sd.pitches[0] = buffer->stride;
    slot.sd.modifier = buffer->modifier;
    slot.sd.offsets[0] = 0;

    params_ = zwp_linux_dmabuf_v1_create_params(linux_dmabuf_);
    zwp_linux_buffer_params_v1_add(params_, buffer->fd, 0, 0, buffer->stride, static_cast<std::uint32_t>(buffer->modifier >> 32), static_cast<std::uint32_t>(buffer->modifier & 0xFFFFFFFFu));
    zwp_linux_buffer_params_v1_add_listener(params_, &params_listener, this);
    zwp_linux_buffer_params_v1_create(params_, slot.sd.width, slot.sd.height, offer.format, 0);
    return true;
  }

  bool frame_capture_t::copy_into_shm(captured_frame_t &slot) {
    const auto offer = shm_offer_;
    if (offer.width == 0 || offer.height == 0 || offer.width > max_buffer_side || offer.height > max_buffer_side || offer.stride / 4 < offer.width ||
        offer.stride > max_buffer_side * 4) {
      QM_LOG(error) << "[wayland] Unusable shared-memory buffer offered: " << offer.width << 'x' << offer.height << ", stride " << offer.stride;
      return false;
    }
    if (!shm_format_supported(offer.format)) {
      QM_LOG(error) << "[wayland] Unsupported shared-memory format offered: 0x" << std::hex << offer.format;
      return false;
    }
    auto &b = shm_buffer_of(slot);
    const auto &kept = b.offer;
    if (!b.buffer || kept.format != offer.format || kept.width != offer.width || kept.height != offer.height || kept.stride != offer.stride) {
      b.reset();
      b.size = static_cast<std::size_t>(offer.stride) * offer.height;
      b.fd = memfd_create("quillmere-screencopy", MFD_CLOEXEC);
      if (b.fd < 0 || ftruncate(b.fd, static_cast<off_t>(b.size)) != 0) {
        QM_LOG(error) << "[wayland] Couldn't create shared memory for a frame: " << std::strerror(errno);
        b.reset();
        return false;
      }
      void *map = mmap(nullptr, b.size, PROT_READ, MAP_SHARED, b.fd, 0);
      if (map == MAP_FAILED) {
        QM_LOG(error) << "[wayland] Couldn't map shared memory for a frame: " << std::strerror(errno);
        b.reset();
        return false;
      }
      b.map = static_cast<std::uint8_t *>(map);
      auto *pool = wl_shm_create_pool(shm_, b.fd, static_cast<std::int32_t>(b.size));
      b.buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<std::int32_t>(offer.width), static_cast<std::int32_t>(offer.height), static_cast<std::int32_t>(offer.stride), offer.format);
      wl_shm_pool_destroy(pool);
      b.offer = offer;
    }

    egl::close_planes(slot.sd);
    slot.sd = {};
    slot.sd.width = static_cast<std::int32_t>(offer.width);
    slot.sd.height = static_cast<std::int32_t>(offer.height);
    slot.presentation_time.reset();
    slot.shm = {b.map, offer.stride, offer.format};
    zwlr_screencopy_frame_v1_copy(frame_, b.buffer);
    return true;
  }

  void frame_capture_t::on_params_created(void *data, zwp_linux_buffer_params_v1 *params, wl_buffer *buffer) {
    if (!data) {
      wl_buffer_destroy(buffer);
      zwp_linux_buffer_params_v1_destroy(params);
      return;
    }
    auto &state = state_of(data);
    state.buffer_ = buffer;
    if (state.params_) {
      zwp_linux_buffer_params_v1_destroy(state.params_);
      state.params_ = nullptr;
    }
    if (state.frame_) {
      zwlr_screencopy_frame_v1_copy(state.frame_, buffer);
    }
  }

  void frame_capture_t::on_params_failed(void *data, zwp_linux_buffer_params_v1 *params) {
    zwp_linux_buffer_params_v1_destroy(params);
    if (!data) {
      return;
    }
    auto &state = state_of(data);
    state.params_ = nullptr;
    QM_LOG(error) << "[wayland] Failed to create buffer from params";
    state.drop_buffer();
    state.fail_frame();
  }

}  // namespace wl
