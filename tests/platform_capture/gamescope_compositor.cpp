// The gamescope stand-in compositor.
#include "gamescope_compositor.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "gamescope-pipewire-server-protocol.h"
#include "kestrabel-capture-v1-server-protocol.h"
#include "support/environment.h"
#include "support/process.h"

namespace gamescope_test {

  struct compositor_t::impl_t {
    // What export_environment() changed, given back when the compositor goes.
    test_support::environment_restore_t environment;
    compositor_spec_t spec;
    std::string dir;
    std::string name = "gamescope-stand-in";
    std::string error;
    wl_display *display = nullptr;
    int silent_fd = -1;
    std::thread thread;
    std::atomic<bool> stop {false};

    static void destroy_request(wl_client *, wl_resource *resource) {
      wl_resource_destroy(resource);
    }

    static void bind_pipewire(wl_client *client, void *data, std::uint32_t version, std::uint32_t id) {
      auto *self = static_cast<impl_t *>(data);
      auto *resource = wl_resource_create(client, &gamescope_pipewire_interface, static_cast<int>(version), id);
      static const struct gamescope_pipewire_interface impl {destroy_request};
      wl_resource_set_implementation(resource, &impl, self, nullptr);
      if (self->spec.stream_node) {
        gamescope_pipewire_send_stream_node(resource, *self->spec.stream_node);
      }
    }

    static void bind_capture(wl_client *client, void *data, std::uint32_t version, std::uint32_t id) {
      auto *self = static_cast<impl_t *>(data);
      auto *resource = wl_resource_create(client, &kestrabel_capture_v1_interface, static_cast<int>(version), id);
      static const struct kestrabel_capture_v1_interface impl {destroy_request};
      wl_resource_set_implementation(resource, &impl, self, nullptr);
      if (self->spec.hdr10_profile) {
        kestrabel_capture_v1_send_hdr10_profile(resource, self->spec.hdr10_profile->first, self->spec.hdr10_profile->second);
      }
    }

    static void release_output(wl_client *, wl_resource *resource) {
      wl_resource_destroy(resource);
    }

    static void bind_output(wl_client *client, void *data, std::uint32_t version, std::uint32_t id) {
      const auto *modes = static_cast<const std::vector<mode_t> *>(data);
      auto *resource = wl_resource_create(client, &wl_output_interface, static_cast<int>(version), id);
      static const struct wl_output_interface impl {release_output};
      wl_resource_set_implementation(resource, &impl, nullptr, nullptr);
      wl_output_send_geometry(resource, 0, 0, 600, 340, WL_OUTPUT_SUBPIXEL_UNKNOWN, "stand-in", "gamescope", WL_OUTPUT_TRANSFORM_NORMAL);
      for (const auto &m : *modes) {
        wl_output_send_mode(resource, m.current ? WL_OUTPUT_MODE_CURRENT : 0, m.width, m.height, 60000);
      }
      if (version >= 4) {
        wl_output_send_name(resource, "gamescope");
        wl_output_send_description(resource, "stand-in output");
      }
      if (version >= 2) {
        wl_output_send_done(resource);
      }
    }
  };

  compositor_t::compositor_t(compositor_spec_t spec): impl_ {std::make_unique<impl_t>()} {
    impl_->spec = std::move(spec);
    impl_->dir = test_support::make_temp_dir("gamescope");
  }

  compositor_t::~compositor_t() {
    impl_->stop = true;
    if (impl_->thread.joinable()) {
      impl_->thread.join();
    }
    if (impl_->display) {
      wl_display_destroy_clients(impl_->display);
      wl_display_destroy(impl_->display);
    }
    if (impl_->silent_fd >= 0) {
      close(impl_->silent_fd);
    }
    std::error_code ec;
    std::filesystem::remove_all(impl_->dir, ec);
  }

  bool compositor_t::start() {
    auto &s = *impl_;
    const std::string path = s.dir + "/" + s.name;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 || listen(fd, 16) != 0) {
      s.error = "cannot listen on " + path;
      if (fd >= 0) {
        close(fd);
      }
      return false;
    }
    if (s.spec.silent) {
      s.silent_fd = fd;  // connections wait in the backlog, never read
      return true;
    }
    s.display = wl_display_create();
    if (!s.display || wl_display_add_socket_fd(s.display, fd) != 0) {
      s.error = "cannot serve the socket";
      close(fd);
      return false;
    }
    if (s.spec.pipewire_global) {
      wl_global_create(s.display, &gamescope_pipewire_interface, 1, &s, impl_t::bind_pipewire);
    }
    if (s.spec.capture_global) {
      wl_global_create(s.display, &kestrabel_capture_v1_interface, 1, &s, impl_t::bind_capture);
    }
    for (const auto &modes : s.spec.outputs) {
      wl_global_create(s.display, &wl_output_interface, 4, const_cast<std::vector<mode_t> *>(&modes), impl_t::bind_output);
    }
    s.thread = std::thread {[&s] {
      auto *loop = wl_display_get_event_loop(s.display);
      while (!s.stop) {
        wl_event_loop_dispatch(loop, 20);
        wl_display_flush_clients(s.display);
      }
    }};
    return true;
  }

  void compositor_t::export_environment() const {
    impl_->environment.set("XDG_RUNTIME_DIR", impl_->dir);
    impl_->environment.set("GAMESCOPE_WAYLAND_DISPLAY", impl_->name);
    impl_->environment.set("WAYLAND_DISPLAY", impl_->name);
  }

  const std::string &compositor_t::socket_name() const {
    return impl_->name;
  }

  const std::string &compositor_t::error() const {
    return impl_->error;
  }

}  // namespace gamescope_test
