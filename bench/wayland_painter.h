// A Wayland client that paints a moving picture at the compositor's pace: a
// fullscreen xdg toplevel in shared memory whose whole surface changes
// colour on every frame callback (so each of the compositor's renders shows
// a picture no other shows), on a thread of its own. Counts what it painted.
#pragma once

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "xdg-shell-client-protocol.h"

namespace bench {

  // The colour of painted frame n, XRGB; frames close in number differ in
  // every channel by far more than a lossy codec moves a flat colour.
  inline std::uint32_t painter_colour(std::uint32_t n) {
    const std::uint32_t r = (n * 53u) & 0xffu;
    const std::uint32_t g = (n * 97u + 64u) & 0xffu;
    const std::uint32_t b = (n * 29u + 128u) & 0xffu;
    return (r << 16) | (g << 8) | b;
  }

  class wayland_painter_t {
  public:
    // `moving` false: one picture, then nothing more (a still screen).
    // The size is the compositor's, or the given one where it leaves it to
    // the client.
    wayland_painter_t(const std::string &socket_path, bool moving, std::int32_t width, std::int32_t height):
        socket_ {socket_path}, moving_ {moving}, fallback_width {width}, fallback_height {height} {}

    ~wayland_painter_t() { stop(); }

    wayland_painter_t(const wayland_painter_t &) = delete;
    wayland_painter_t &operator=(const wayland_painter_t &) = delete;

    // Connects, maps the window and starts painting; false with error().
    bool start() {
      display_ = wl_display_connect(socket_.c_str());
      if (display_ == nullptr) {
        return fail("cannot connect to " + socket_);
      }
      registry_ = wl_display_get_registry(display_);
      static const wl_registry_listener registry_listener {on_global, [](void *, wl_registry *, std::uint32_t) {}};
      wl_registry_add_listener(registry_, &registry_listener, this);
      wl_display_roundtrip(display_);
      if (compositor_ == nullptr || shm_ == nullptr || wm_base_ == nullptr) {
        return fail("the compositor lacks wl_compositor, wl_shm or xdg_wm_base");
      }
      static const xdg_wm_base_listener wm_listener {[](void *, xdg_wm_base *base, std::uint32_t serial) { xdg_wm_base_pong(base, serial); }};
      xdg_wm_base_add_listener(wm_base_, &wm_listener, this);
      surface_ = wl_compositor_create_surface(compositor_);
      xdg_surface_ = xdg_wm_base_get_xdg_surface(wm_base_, surface_);
      static const xdg_surface_listener surface_listener {on_surface_configure};
      xdg_surface_add_listener(xdg_surface_, &surface_listener, this);
      toplevel_ = xdg_surface_get_toplevel(xdg_surface_);
      static const xdg_toplevel_listener toplevel_listener {on_toplevel_configure, [](void *, xdg_toplevel *) {},
                                                            [](void *, xdg_toplevel *, std::int32_t, std::int32_t) {},
                                                            [](void *, xdg_toplevel *, wl_array *) {}};
      xdg_toplevel_add_listener(toplevel_, &toplevel_listener, this);
      xdg_toplevel_set_title(toplevel_, "painter");
      xdg_toplevel_set_fullscreen(toplevel_, nullptr);
      wl_surface_commit(surface_);
      for (int i = 0; i < 50 && !configured_; ++i) {
        if (wl_display_roundtrip(display_) < 0) {
          return fail("the compositor went away");
        }
      }
      if (!configured_) {
        return fail("the window was never configured");
      }
      if (width_ <= 0 || height_ <= 0) {
        // The compositor leaves the size to the client: the output's.
        width_ = fallback_width;
        height_ = fallback_height;
      }
      if (!make_buffers()) {
        return false;
      }
      paint();
      thread_ = std::thread {[this] { run(); }};
      return true;
    }

    void stop() {
      stop_ = true;
      if (thread_.joinable()) {
        thread_.join();
      }
      for (auto &b : buffers_) {
        if (b.buffer) {
          wl_buffer_destroy(b.buffer);
          b.buffer = nullptr;
        }
      }
      if (map_ != nullptr) {
        munmap(map_, map_size_);
        map_ = nullptr;
      }
      if (display_ != nullptr) {
        wl_display_disconnect(display_);
        display_ = nullptr;
      }
    }

    std::uint64_t painted() const { return painted_.load(); }
    const std::string &error() const { return error_; }

  private:
    struct buffer_t {
      wl_buffer *buffer = nullptr;
      std::uint32_t *pixels = nullptr;
      bool busy = false;
    };

    bool fail(std::string why) {
      error_ = std::move(why);
      return false;
    }

    static void on_global(void *data, wl_registry *registry, std::uint32_t name, const char *interface, std::uint32_t) {
      auto &self = *static_cast<wayland_painter_t *>(data);
      if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
        self.compositor_ = static_cast<wl_compositor *>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
      } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
        self.shm_ = static_cast<wl_shm *>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
      } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
        self.wm_base_ = static_cast<xdg_wm_base *>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
      }
    }

    static void on_surface_configure(void *data, xdg_surface *surface, std::uint32_t serial) {
      auto &self = *static_cast<wayland_painter_t *>(data);
      xdg_surface_ack_configure(surface, serial);
      self.configured_ = true;
    }

    static void on_toplevel_configure(void *data, xdg_toplevel *, std::int32_t width, std::int32_t height, wl_array *) {
      auto &self = *static_cast<wayland_painter_t *>(data);
      if (width > 0 && height > 0 && self.width_ == 0) {
        self.width_ = width;
        self.height_ = height;
      }
    }

    static void on_release(void *data, wl_buffer *) { static_cast<buffer_t *>(data)->busy = false; }

    static void on_frame_done(void *data, wl_callback *callback, std::uint32_t) {
      wl_callback_destroy(callback);
      static_cast<wayland_painter_t *>(data)->paint();
    }

    bool make_buffers() {
      const std::size_t frame = static_cast<std::size_t>(width_) * height_ * 4;
      map_size_ = frame * 2;
      const int fd = memfd_create("painter", MFD_CLOEXEC);
      if (fd < 0 || ftruncate(fd, static_cast<off_t>(map_size_)) != 0) {
        return fail("no memfd");
      }
      map_ = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (map_ == MAP_FAILED) {
        map_ = nullptr;
        close(fd);
        return fail("cannot map the buffers");
      }
      wl_shm_pool *pool = wl_shm_create_pool(shm_, fd, static_cast<std::int32_t>(map_size_));
      static const wl_buffer_listener buffer_listener {on_release};
      for (std::size_t i = 0; i < 2; ++i) {
        buffers_[i].buffer = wl_shm_pool_create_buffer(pool, static_cast<std::int32_t>(i * frame), width_, height_, width_ * 4, WL_SHM_FORMAT_XRGB8888);
        buffers_[i].pixels = reinterpret_cast<std::uint32_t *>(static_cast<std::uint8_t *>(map_) + i * frame);
        wl_buffer_add_listener(buffers_[i].buffer, &buffer_listener, &buffers_[i]);
      }
      wl_shm_pool_destroy(pool);
      close(fd);
      return true;
    }

    // The next picture, and (while moving) a frame callback for the one after.
    void paint() {
      buffer_t *free_buffer = !buffers_[0].busy ? &buffers_[0] : !buffers_[1].busy ? &buffers_[1] : nullptr;
      if (free_buffer != nullptr) {
        const auto colour = painter_colour(static_cast<std::uint32_t>(painted_.load()) + 1);
        std::fill(free_buffer->pixels, free_buffer->pixels + static_cast<std::size_t>(width_) * height_, colour);
        wl_surface_attach(surface_, free_buffer->buffer, 0, 0);
        wl_surface_damage_buffer(surface_, 0, 0, width_, height_);
        free_buffer->busy = true;
        ++painted_;
      }
      if (moving_) {
        static const wl_callback_listener frame_listener {on_frame_done};
        wl_callback_add_listener(wl_surface_frame(surface_), &frame_listener, this);
      }
      wl_surface_commit(surface_);
    }

    void run() {
      const int fd = wl_display_get_fd(display_);
      while (!stop_.load()) {
        while (wl_display_prepare_read(display_) != 0) {
          wl_display_dispatch_pending(display_);
        }
        wl_display_flush(display_);
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, 100) == 1) {
          if (wl_display_read_events(display_) < 0) {
            return;
          }
        } else {
          wl_display_cancel_read(display_);
        }
        if (wl_display_dispatch_pending(display_) < 0) {
          return;
        }
      }
    }

    std::string socket_;
    bool moving_;
    std::int32_t fallback_width;
    std::int32_t fallback_height;
    std::string error_;
    wl_display *display_ = nullptr;
    wl_registry *registry_ = nullptr;
    wl_compositor *compositor_ = nullptr;
    wl_shm *shm_ = nullptr;
    xdg_wm_base *wm_base_ = nullptr;
    wl_surface *surface_ = nullptr;
    xdg_surface *xdg_surface_ = nullptr;
    xdg_toplevel *toplevel_ = nullptr;
    bool configured_ = false;
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    void *map_ = nullptr;
    std::size_t map_size_ = 0;
    buffer_t buffers_[2];
    std::atomic<std::uint64_t> painted_ {0};
    std::atomic<bool> stop_ {false};
    std::thread thread_;
  };

}  // namespace bench
