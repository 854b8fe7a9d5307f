// The stand-in compositor: globals, outputs, xdg-output, linux-dmabuf and
// screen copy on libwayland-server, served on a thread of its own.
#include "stand_in_compositor.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-server.h>
#include <xf86drm.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "linux-dmabuf-unstable-v1-server-protocol.h"
#include "support/environment.h"
#include "support/process.h"
#include "wlr-screencopy-unstable-v1-server-protocol.h"
#include "xdg-output-unstable-v1-server-protocol.h"

namespace wayland_test {

  std::uint32_t pattern_pixel(std::uint32_t frame, std::int32_t x, std::int32_t y) {
    return 0xFF000000u | ((frame & 0xFFu) << 16) | ((static_cast<std::uint32_t>(x) & 0xFFu) << 8) | (static_cast<std::uint32_t>(y) & 0xFFu);
  }

  struct stand_in_compositor_t::impl_t {
    // What start() and export_environment() changed, given back when the
    // compositor goes.
    test_support::environment_restore_t environment;
    compositor_spec_t spec;
    std::string dir;
    std::string error;
    wl_display *display = nullptr;
    std::thread thread;
    std::atomic<bool> stopping {false};

    mutable std::mutex mutex;  // guards what the test thread reads or changes below
    frame_spec_t frames;
    std::map<std::string, std::uint32_t> bound;
    int frame_requests = 0;
    int frames_destroyed = 0;
    int shm_copies = 0;
    int dmabuf_copies = 0;
    std::uint32_t ready_frames = 0;

    // Newer announcements than our protocol files know, for the binding test.
    wl_interface screencopy_announced {};
    wl_interface dmabuf_announced {};
    wl_interface xdg_announced {};
    std::vector<std::shared_ptr<void>> output_data;  // user data of the output globals

    void note_bound(const wl_interface &interface, std::uint32_t version) {
      std::lock_guard lock {mutex};
      bound[interface.name] = version;
    }
  };

  namespace {
    using impl_t = stand_in_compositor_t::impl_t;

    struct output_data_t {
      impl_t *impl;
      const output_spec_t *spec;
    };

    struct dmabuf_buffer_t {
      int fd = -1;
      std::uint32_t offset = 0;
      std::uint32_t stride = 0;
      std::int32_t width = 0;
      std::int32_t height = 0;

      ~dmabuf_buffer_t() {
        if (fd >= 0) {
          close(fd);
        }
      }
    };

    struct params_data_t {
      impl_t *impl;
      dmabuf_buffer_t plane;
    };

    struct frame_data_t {
      impl_t *impl;
      frame_spec_t spec;
    };

    void destroy_request(wl_client *, wl_resource *resource) {
      wl_resource_destroy(resource);
    }

    // wl_buffer
    const struct wl_buffer_interface buffer_impl {.destroy = destroy_request};

    void destroy_buffer(wl_resource *resource) {
      delete static_cast<dmabuf_buffer_t *>(wl_resource_get_user_data(resource));
    }

    // wl_output
    const struct wl_output_interface output_impl {.release = destroy_request};

    void bind_output(wl_client *client, void *data, std::uint32_t version, std::uint32_t id) {
      auto *output = static_cast<output_data_t *>(data);
      auto *resource = wl_resource_create(client, &wl_output_interface, static_cast<int>(version), id);
      wl_resource_set_implementation(resource, &output_impl, output, nullptr);
      output->impl->note_bound(wl_output_interface, version);
      wl_output_send_geometry(resource, output->spec->x, output->spec->y, 0, 0, WL_OUTPUT_SUBPIXEL_UNKNOWN, "quillmere", "stand-in", WL_OUTPUT_TRANSFORM_NORMAL);
      for (const auto &[w, h] : output->spec->modes) {
        wl_output_send_mode(resource, WL_OUTPUT_MODE_CURRENT, w, h, 60000);
      }
      if (version >= 2) {
        wl_output_send_done(resource);
      }
    }

    // xdg-output
    const struct zxdg_output_v1_interface xdg_output_impl {.destroy = destroy_request};

    void get_xdg_output(wl_client *client, wl_resource *manager, std::uint32_t id, wl_resource *output_resource) {
      const int version = wl_resource_get_version(manager);
      auto *resource = wl_resource_create(client, &zxdg_output_v1_interface, version, id);
      wl_resource_set_implementation(resource, &xdg_output_impl, nullptr, nullptr);
      const auto *output = static_cast<output_data_t *>(wl_resource_get_user_data(output_resource));
      const auto &spec = *output->spec;
      const auto last = spec.modes.empty() ? std::pair<std::int32_t, std::int32_t> {0, 0} : spec.modes.back();
      zxdg_output_v1_send_logical_position(resource, spec.x, spec.y);
      zxdg_output_v1_send_logical_size(resource, spec.logical_width ? spec.logical_width : last.first, spec.logical_height ? spec.logical_height : last.second);
      if (version >= 2) {
        if (spec.name) {
          zxdg_output_v1_send_name(resource, spec.name->c_str());
        }
        zxdg_output_v1_send_description(resource, spec.description.c_str());
      }
      if (version < 3) {
        zxdg_output_v1_send_done(resource);
      } else {
        wl_output_send_done(output_resource);
      }
    }

    const struct zxdg_output_manager_v1_interface xdg_manager_impl {.destroy = destroy_request, .get_xdg_output = get_xdg_output};

    void bind_xdg_manager(wl_client *client, void *data, std::uint32_t version, std::uint32_t id) {
      auto *impl = static_cast<impl_t *>(data);
      auto *resource = wl_resource_create(client, &zxdg_output_manager_v1_interface, static_cast<int>(version), id);
      wl_resource_set_implementation(resource, &xdg_manager_impl, impl, nullptr);
      impl->note_bound(zxdg_output_manager_v1_interface, version);
    }

    // linux-dmabuf
    void params_add(wl_client *, wl_resource *resource, std::int32_t fd, std::uint32_t plane, std::uint32_t offset, std::uint32_t stride, std::uint32_t, std::uint32_t) {
      auto *params = static_cast<params_data_t *>(wl_resource_get_user_data(resource));
      if (plane != 0 || params->plane.fd >= 0) {
        close(fd);
        wl_resource_post_error(resource, ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_PLANE_IDX, "only one plane");
        return;
      }
      params->plane.fd = fd;
      params->plane.offset = offset;
      params->plane.stride = stride;
    }

    void params_create(wl_client *client, wl_resource *resource, std::int32_t width, std::int32_t height, std::uint32_t, std::uint32_t) {
      auto *params = static_cast<params_data_t *>(wl_resource_get_user_data(resource));
      bool refuse;
      {
        std::lock_guard lock {params->impl->mutex};
        refuse = params->impl->frames.answer == frame_answer_e::params_failed;
      }
      if (refuse || params->plane.fd < 0) {
        zwp_linux_buffer_params_v1_send_failed(resource);
        return;
      }
      auto *buffer = new dmabuf_buffer_t {params->plane};
      params->plane.fd = -1;  // the buffer owns it now
      buffer->width = width;
      buffer->height = height;
      auto *buffer_resource = wl_resource_create(client, &wl_buffer_interface, 1, 0);
      wl_resource_set_implementation(buffer_resource, &buffer_impl, buffer, destroy_buffer);
      zwp_linux_buffer_params_v1_send_created(resource, buffer_resource);
    }

    void params_create_immed(wl_client *, wl_resource *resource, std::uint32_t, std::int32_t, std::int32_t, std::uint32_t, std::uint32_t) {
      wl_resource_post_error(resource, ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_INVALID_WL_BUFFER, "not offered by the stand-in");
    }

    const struct zwp_linux_buffer_params_v1_interface params_impl {
      .destroy = destroy_request,
      .add = params_add,
      .create = params_create,
      .create_immed = params_create_immed,
    };

    void destroy_params(wl_resource *resource) {
      auto *params = static_cast<params_data_t *>(wl_resource_get_user_data(resource));
      delete params;
    }

    void create_params(wl_client *client, wl_resource *resource, std::uint32_t id) {
      auto *params = new params_data_t {static_cast<impl_t *>(wl_resource_get_user_data(resource)), {}};
      auto *params_resource = wl_resource_create(client, &zwp_linux_buffer_params_v1_interface, wl_resource_get_version(resource), id);
      wl_resource_set_implementation(params_resource, &params_impl, params, destroy_params);
    }

    void get_default_feedback(wl_client *, wl_resource *resource, std::uint32_t) {
      wl_resource_post_error(resource, 0, "no feedback from the stand-in");
    }

    void get_surface_feedback(wl_client *, wl_resource *resource, std::uint32_t, wl_resource *) {
      wl_resource_post_error(resource, 0, "no feedback from the stand-in");
    }

    const struct zwp_linux_dmabuf_v1_interface dmabuf_impl {
      .destroy = destroy_request,
      .create_params = create_params,
      .get_default_feedback = get_default_feedback,
      .get_surface_feedback = get_surface_feedback,
    };

    void bind_dmabuf(wl_client *client, void *data, std::uint32_t version, std::uint32_t id) {
      auto *impl = static_cast<impl_t *>(data);
      auto *resource = wl_resource_create(client, &zwp_linux_dmabuf_v1_interface, static_cast<int>(version), id);
      wl_resource_set_implementation(resource, &dmabuf_impl, impl, nullptr);
      impl->note_bound(zwp_linux_dmabuf_v1_interface, version);
      if (version < 4) {
        zwp_linux_dmabuf_v1_send_format(resource, 0x34325258);
      }
    }

    // screen copy
    // A writable mapping of a read-only DMA-BUF through the card it came
    // from; MAP_FAILED when that cannot be had.
    void *map_through_card(const std::string &card, int dmabuf, std::size_t size) {
      const int fd = open(card.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) {
        return MAP_FAILED;
      }
      void *map = MAP_FAILED;
      std::uint32_t handle = 0;
      if (drmPrimeFDToHandle(fd, dmabuf, &handle) == 0) {
        drm_mode_map_dumb request {};
        request.handle = handle;
        if (drmIoctl(fd, DRM_IOCTL_MODE_MAP_DUMB, &request) == 0) {
          map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(request.offset));
        }
        drm_gem_close close_request {handle, 0};
        drmIoctl(fd, DRM_IOCTL_GEM_CLOSE, &close_request);
      }
      close(fd);  // the mapping keeps the object
      return map;
    }

    void fill_pattern(const dmabuf_buffer_t &buffer, std::uint32_t frame, const std::string &card) {
      const std::size_t size = static_cast<std::size_t>(buffer.offset) + static_cast<std::size_t>(buffer.stride) * static_cast<std::size_t>(buffer.height);
      void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, buffer.fd, 0);
      if (map == MAP_FAILED && !card.empty()) {
        map = map_through_card(card, buffer.fd, size);
      }
      if (map == MAP_FAILED) {
        return;
      }
      auto *base = static_cast<std::uint8_t *>(map) + buffer.offset;
      for (std::int32_t y = 0; y < buffer.height; ++y) {
        auto *row = reinterpret_cast<std::uint32_t *>(base + static_cast<std::size_t>(y) * buffer.stride);
        for (std::int32_t x = 0; x < buffer.width; ++x) {
          row[x] = pattern_pixel(frame, x, y);
        }
      }
      munmap(map, size);
    }

    // The pattern in a wl_shm buffer, in the offer's byte order, rows
    // bottom-up when the frame is y-inverted.
    bool fill_shm_pattern(wl_shm_buffer *buffer, const frame_spec_t &spec, std::uint32_t frame) {
      const auto format = wl_shm_buffer_get_format(buffer);
      const auto width = wl_shm_buffer_get_width(buffer);
      const auto height = wl_shm_buffer_get_height(buffer);
      const auto stride = wl_shm_buffer_get_stride(buffer);
      if (format != spec.shm_format || width != spec.width || height != spec.height) {
        return false;
      }
      const bool red_first = format == WL_SHM_FORMAT_ABGR8888 || format == WL_SHM_FORMAT_XBGR8888;
      wl_shm_buffer_begin_access(buffer);
      auto *base = static_cast<std::uint8_t *>(wl_shm_buffer_get_data(buffer));
      for (std::int32_t y = 0; y < height; ++y) {
        const auto stored = spec.y_invert ? height - 1 - y : y;
        auto *row = reinterpret_cast<std::uint32_t *>(base + static_cast<std::size_t>(stored) * stride);
        for (std::int32_t x = 0; x < width; ++x) {
          const auto p = pattern_pixel(frame, x, y);
          row[x] = red_first ? (p & 0xFF00FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16) : p;
        }
      }
      wl_shm_buffer_end_access(buffer);
      return true;
    }

    void frame_copy(wl_client *, wl_resource *resource, wl_resource *buffer_resource) {
      auto *frame = static_cast<frame_data_t *>(wl_resource_get_user_data(resource));
      const auto &spec = frame->spec;
      if (spec.answer == frame_answer_e::failed || spec.answer == frame_answer_e::params_failed) {
        zwlr_screencopy_frame_v1_send_failed(resource);
        return;
      }
      if (spec.answer == frame_answer_e::silent) {
        return;
      }
      auto *shm_buffer = wl_shm_buffer_get(buffer_resource);
      if (!shm_buffer && !wl_resource_instance_of(buffer_resource, &wl_buffer_interface, &buffer_impl)) {
        zwlr_screencopy_frame_v1_send_failed(resource);
        return;
      }
      std::uint32_t number;
      {
        std::lock_guard lock {frame->impl->mutex};
        number = ++frame->impl->ready_frames;
        ++(shm_buffer ? frame->impl->shm_copies : frame->impl->dmabuf_copies);
      }
      if (shm_buffer) {
        if (!spec.offer_shm || !fill_shm_pattern(shm_buffer, spec, number)) {
          zwlr_screencopy_frame_v1_send_failed(resource);
          return;
        }
      } else {
        fill_pattern(*static_cast<dmabuf_buffer_t *>(wl_resource_get_user_data(buffer_resource)), number, spec.card);
      }
      zwlr_screencopy_frame_v1_send_flags(resource, shm_buffer && spec.y_invert ? ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT : 0);
      zwlr_screencopy_frame_v1_send_ready(resource, spec.tv_sec_hi, spec.tv_sec_lo, spec.tv_nsec);
    }

    const struct zwlr_screencopy_frame_v1_interface frame_impl {
      .copy = frame_copy,
      .destroy = destroy_request,
      .copy_with_damage = frame_copy,
    };

    void destroy_frame(wl_resource *resource) {
      auto *frame = static_cast<frame_data_t *>(wl_resource_get_user_data(resource));
      {
        std::lock_guard lock {frame->impl->mutex};
        ++frame->impl->frames_destroyed;
      }
      delete frame;
    }

    void start_frame(wl_client *client, wl_resource *manager, std::uint32_t id) {
      auto *impl = static_cast<impl_t *>(wl_resource_get_user_data(manager));
      auto *frame = new frame_data_t {impl, {}};
      {
        std::lock_guard lock {impl->mutex};
        frame->spec = impl->frames;
        ++impl->frame_requests;
      }
      const int version = wl_resource_get_version(manager);
      auto *resource = wl_resource_create(client, &zwlr_screencopy_frame_v1_interface, version, id);
      wl_resource_set_implementation(resource, &frame_impl, frame, destroy_frame);
      const auto &spec = frame->spec;
      if (spec.answer == frame_answer_e::silent) {
        return;
      }
      const auto w = static_cast<std::uint32_t>(spec.width);
      const auto h = static_cast<std::uint32_t>(spec.height);
      if (spec.offer_shm) {
        zwlr_screencopy_frame_v1_send_buffer(resource, spec.shm_format, w, h, spec.shm_stride ? spec.shm_stride : w * 4);
      }
      if (version >= 3) {
        if (spec.offer_dmabuf) {
          zwlr_screencopy_frame_v1_send_linux_dmabuf(resource, spec.format, w, h);
        }
        zwlr_screencopy_frame_v1_send_buffer_done(resource);
      }
    }

    void capture_output(wl_client *client, wl_resource *manager, std::uint32_t id, std::int32_t, wl_resource *) {
      start_frame(client, manager, id);
    }

    void capture_output_region(wl_client *client, wl_resource *manager, std::uint32_t id, std::int32_t, wl_resource *, std::int32_t, std::int32_t, std::int32_t, std::int32_t) {
      start_frame(client, manager, id);
    }

    const struct zwlr_screencopy_manager_v1_interface screencopy_impl {
      .capture_output = capture_output,
      .capture_output_region = capture_output_region,
      .destroy = destroy_request,
    };

    void bind_screencopy(wl_client *client, void *data, std::uint32_t version, std::uint32_t id) {
      auto *impl = static_cast<impl_t *>(data);
      auto *resource = wl_resource_create(client, &zwlr_screencopy_manager_v1_interface, static_cast<int>(version), id);
      wl_resource_set_implementation(resource, &screencopy_impl, impl, nullptr);
      impl->note_bound(zwlr_screencopy_manager_v1_interface, version);
    }

    // A copy of `base` announced at `version`, which may be newer than ours.
    void announce(impl_t &impl, wl_interface &copy, const wl_interface &base, std::uint32_t version, wl_global_bind_func_t bind) {
      if (version == 0) {
        return;
      }
      copy = base;
      copy.version = std::max<int>(base.version, static_cast<int>(version));
      wl_global_create(impl.display, &copy, static_cast<int>(version), &impl, bind);
    }
  }  // namespace

  stand_in_compositor_t::stand_in_compositor_t(compositor_spec_t spec): impl_ {std::make_unique<impl_t>()} {
    impl_->spec = std::move(spec);
    impl_->frames = impl_->spec.frames;
  }

  stand_in_compositor_t::~stand_in_compositor_t() {
    stop();
    std::error_code ec;
    if (!impl_->dir.empty()) {
      std::filesystem::remove_all(impl_->dir, ec);
    }
  }

  bool stand_in_compositor_t::start() {
    auto &impl = *impl_;
    impl.dir = test_support::make_temp_dir("wlstandin");
    impl.display = wl_display_create();
    if (!impl.display) {
      impl.error = "wl_display_create failed";
      return false;
    }
    if (wl_display_init_shm(impl.display) != 0) {
      impl.error = "wl_display_init_shm failed";
      return false;
    }
    wl_display_add_shm_format(impl.display, WL_SHM_FORMAT_ABGR8888);
    wl_display_add_shm_format(impl.display, WL_SHM_FORMAT_XBGR8888);
    for (const auto &output : impl.spec.outputs) {
      auto data = std::make_shared<output_data_t>(output_data_t {&impl, &output});
      wl_global_create(impl.display, &wl_output_interface, 4, data.get(), bind_output);
      impl.output_data.push_back(std::move(data));
    }
    announce(impl, impl.xdg_announced, zxdg_output_manager_v1_interface, impl.spec.xdg_output_version, bind_xdg_manager);
    announce(impl, impl.screencopy_announced, zwlr_screencopy_manager_v1_interface, impl.spec.screencopy_version, bind_screencopy);
    announce(impl, impl.dmabuf_announced, zwp_linux_dmabuf_v1_interface, impl.spec.linux_dmabuf_version, bind_dmabuf);

    // The server names its socket inside XDG_RUNTIME_DIR.
    impl.environment.set("XDG_RUNTIME_DIR", impl.dir);
    if (wl_display_add_socket(impl.display, "wayland-stand-in") != 0) {
      impl.error = "cannot listen in " + impl.dir;
      return false;
    }
    impl.thread = std::thread {[&impl] {
      auto *loop = wl_display_get_event_loop(impl.display);
      while (!impl.stopping) {
        wl_event_loop_dispatch(loop, 10);
        wl_display_flush_clients(impl.display);
      }
    }};
    return true;
  }

  void stand_in_compositor_t::stop() {
    auto &impl = *impl_;
    impl.stopping = true;
    if (impl.thread.joinable()) {
      impl.thread.join();
    }
    if (impl.display) {
      wl_display_destroy_clients(impl.display);
      wl_display_destroy(impl.display);
      impl.display = nullptr;
    }
  }

  void stand_in_compositor_t::export_environment() const {
    impl_->environment.set("XDG_RUNTIME_DIR", impl_->dir);
    impl_->environment.set("WAYLAND_DISPLAY", "wayland-stand-in");
  }

  void stand_in_compositor_t::set_frames(const frame_spec_t &frames) {
    std::lock_guard lock {impl_->mutex};
    impl_->frames = frames;
  }

  std::uint32_t stand_in_compositor_t::bound_version(const std::string &interface) const {
    std::lock_guard lock {impl_->mutex};
    const auto it = impl_->bound.find(interface);
    return it == impl_->bound.end() ? 0 : it->second;
  }

  int stand_in_compositor_t::frame_requests() const {
    std::lock_guard lock {impl_->mutex};
    return impl_->frame_requests;
  }

  int stand_in_compositor_t::frames_destroyed() const {
    std::lock_guard lock {impl_->mutex};
    return impl_->frames_destroyed;
  }

  int stand_in_compositor_t::shm_copies() const {
    std::lock_guard lock {impl_->mutex};
    return impl_->shm_copies;
  }

  int stand_in_compositor_t::dmabuf_copies() const {
    std::lock_guard lock {impl_->mutex};
    return impl_->dmabuf_copies;
  }

  const std::string &stand_in_compositor_t::error() const {
    return impl_->error;
  }

}  // namespace wayland_test
