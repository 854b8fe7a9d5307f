// Wayland connection, registry and output records, and the listing of the
// outputs a wlroots compositor can copy.
#include "platform/linux/capture/wayland.h"

#include <wayland-client.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "foundation/logging.h"
#include "linux-dmabuf-unstable-v1-client-protocol.h"
#include "platform/linux/services.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace wl {

  std::atomic<std::int32_t> env_width {0};
  std::atomic<std::int32_t> env_height {0};

  namespace {
    void ignore_geometry(void *, wl_output *, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, const char *, const char *, std::int32_t) {}

    void ignore_output_done(void *, wl_output *) {}

    void ignore_scale(void *, wl_output *, std::int32_t) {}

    void ignore_output_text(void *, wl_output *, const char *) {}

    void ignore_xdg_done(void *, zxdg_output_v1 *) {}

    const wl_output_listener output_listener {
      .geometry = ignore_geometry,
      .mode = monitor_t::on_mode,
      .done = ignore_output_done,
      .scale = ignore_scale,
      .name = ignore_output_text,  // version 2 outputs do not send these
      .description = ignore_output_text,
    };

    const zxdg_output_v1_listener xdg_output_listener {
      .logical_position = monitor_t::on_logical_position,
      .logical_size = monitor_t::on_logical_size,
      .done = ignore_xdg_done,
      .name = monitor_t::on_name,
      .description = monitor_t::on_description,
    };

    const wl_registry_listener registry_listener {
      .global = registry_state_t::on_global,
      .global_remove = registry_state_t::on_global_remove,
    };

    // A compositor newer than our protocol files would send events we cannot
    // decode: bind no higher than the version we were built with.
    template<class T>
    T *bind(wl_registry *registry, std::uint32_t name, const wl_interface &interface, std::uint32_t announced) {
      const auto version = std::min<std::uint32_t>(announced, static_cast<std::uint32_t>(interface.version));
      return static_cast<T *>(wl_registry_bind(registry, name, &interface, version));
    }

    template<class T>
    void destroy_proxy(T *&proxy) {
      if (proxy) {
        wl_proxy_destroy(reinterpret_cast<wl_proxy *>(proxy));
        proxy = nullptr;
      }
    }

    // A round trip that tells a lost compositor apart.
    bool roundtrip(wl_display *display) {
      if (wl_display_roundtrip(display) >= 0) {
        return true;
      }
      QM_LOG(error) << "[wayland] Lost the connection to the compositor: " << std::strerror(wl_display_get_error(display));
      return false;
    }
  }  // namespace

  void display_handle_t::reset(wl_display *display) {
    if (display_) {
      wl_display_disconnect(display_);
    }
    display_ = display;
  }

  int connect_display(display_handle_t &handle, const char *name) {
    std::string chosen;
    if (name) {
      chosen = name;
    } else if (auto env = platf::services::process_environment()->get("WAYLAND_DISPLAY")) {
      chosen = *env;
    } else {
      QM_LOG(error) << "[wayland] Environment variable WAYLAND_DISPLAY has not been defined";
      return -1;
    }
    handle.reset(wl_display_connect(chosen.c_str()));
    if (!handle) {
      QM_LOG(error) << "[wayland] Couldn't connect to Wayland display: " << chosen;
      return -1;
    }
    QM_LOG(info) << "[wayland] Found display [" << chosen << ']';
    return 0;
  }

  monitor_t::~monitor_t() {
    destroy_proxy(xdg_output);
    destroy_proxy(output);
  }

  void monitor_t::listen(zxdg_output_manager_v1 *output_manager) {
    if (!xdg_output) {
      xdg_output = zxdg_output_manager_v1_get_xdg_output(output_manager, output);
      zxdg_output_v1_add_listener(xdg_output, &xdg_output_listener, this);
      wl_output_add_listener(output, &output_listener, this);
    }
  }

  void monitor_t::on_mode(void *data, wl_output *, std::uint32_t, std::int32_t width, std::int32_t height, std::int32_t) {
    auto *monitor = static_cast<monitor_t *>(data);
    monitor->viewport.width = width;
    monitor->viewport.height = height;
    QM_LOG(info) << "[wayland] Resolution: " << width << 'x' << height;
  }

  void monitor_t::on_logical_position(void *data, zxdg_output_v1 *, std::int32_t x, std::int32_t y) {
    auto *monitor = static_cast<monitor_t *>(data);
    monitor->viewport.offset_x = x;
    monitor->viewport.offset_y = y;
    QM_LOG(info) << "[wayland] Offset: " << x << 'x' << y;
  }

  void monitor_t::on_logical_size(void *data, zxdg_output_v1 *, std::int32_t width, std::int32_t height) {
    auto *monitor = static_cast<monitor_t *>(data);
    monitor->viewport.logical_width = width;
    monitor->viewport.logical_height = height;
    QM_LOG(info) << "[wayland] Logical size: " << width << 'x' << height;
  }

  void monitor_t::on_name(void *data, zxdg_output_v1 *, const char *name) {
    auto *monitor = static_cast<monitor_t *>(data);
    monitor->name = name ? name : "";
    QM_LOG(info) << "[wayland] Name: " << monitor->name;
  }

  void monitor_t::on_description(void *data, zxdg_output_v1 *, const char *description) {
    auto *monitor = static_cast<monitor_t *>(data);
    monitor->description = description ? description : "";
    QM_LOG(info) << "[wayland] Found monitor: " << monitor->description;
  }

  registry_state_t::~registry_state_t() {
    monitors.clear();
    destroy_proxy(screencopy_manager);
    destroy_proxy(linux_dmabuf);
    destroy_proxy(shm);
    destroy_proxy(output_manager);
    destroy_proxy(registry);
  }

  void registry_state_t::listen(wl_display *display) {
    if (!registry) {
      registry = wl_display_get_registry(display);
      wl_registry_add_listener(registry, &registry_listener, this);
    }
  }

  void registry_state_t::listen_to_monitors() {
    for (auto &monitor : monitors) {
      monitor->listen(output_manager);
    }
  }

  void registry_state_t::on_global(void *data, wl_registry *registry, std::uint32_t name, const char *interface, std::uint32_t version) {
    auto *state = static_cast<registry_state_t *>(data);
    const std::string_view iface {interface ? interface : ""};
    QM_LOG(debug) << "[wayland] Available interface: " << iface << '(' << name << ") version " << version;

    auto found = [&] {
      QM_LOG(info) << "[wayland] Found interface: " << iface << '(' << name << ") version " << version;
    };
    if (iface == wl_output_interface.name) {
      found();
      const auto bound = std::min<std::uint32_t>(version, 2);
      auto *output = static_cast<wl_output *>(wl_registry_bind(registry, name, &wl_output_interface, bound));
      state->monitors.emplace_back(std::make_unique<monitor_t>(output));
    } else if (iface == zxdg_output_manager_v1_interface.name) {
      found();
      destroy_proxy(state->output_manager);
      state->output_manager = bind<zxdg_output_manager_v1>(registry, name, zxdg_output_manager_v1_interface, version);
      state->found |= found_xdg_output;
    } else if (iface == zwlr_screencopy_manager_v1_interface.name) {
      found();
      destroy_proxy(state->screencopy_manager);
      state->screencopy_manager = bind<zwlr_screencopy_manager_v1>(registry, name, zwlr_screencopy_manager_v1_interface, version);
      state->found |= found_screencopy;
    } else if (iface == zwp_linux_dmabuf_v1_interface.name) {
      found();
      destroy_proxy(state->linux_dmabuf);
      state->linux_dmabuf = bind<zwp_linux_dmabuf_v1>(registry, name, zwp_linux_dmabuf_v1_interface, version);
      state->found |= found_linux_dmabuf;
    } else if (iface == wl_shm_interface.name) {
      found();
      destroy_proxy(state->shm);
      state->shm = bind<wl_shm>(registry, name, wl_shm_interface, version);
      state->found |= found_shm;
    }
  }

  void registry_state_t::on_global_remove(void *, wl_registry *, std::uint32_t name) {
    QM_LOG(info) << "[wayland] Delete: " << name;
  }

  namespace {
    // Connects to WAYLAND_DISPLAY, reads its globals and, when `usable`
    // accepts them, every output's records; false when any step fails.
    bool read_outputs(display_handle_t &display, registry_state_t &state, bool (*usable)(const registry_state_t &)) {
      if (connect_display(display) != 0) {
        return false;
      }
      state.listen(display.get());
      if (!roundtrip(display.get()) || !usable(state)) {
        return false;
      }
      state.listen_to_monitors();
      return roundtrip(display.get());
    }
  }  // namespace

  std::vector<std::string> enumerate_displays() {
    display_handle_t display;
    registry_state_t state;  // released before the connection
    const bool read = read_outputs(display, state, [](const registry_state_t &s) {
      if (!(s.found & registry_state_t::found_xdg_output)) {
        QM_LOG(warning) << "[wlgrab] Missing Wayland wire for xdg_output";
        return false;
      }
      if (!(s.found & registry_state_t::found_screencopy)) {
        QM_LOG(warning) << "[wlgrab] Missing Wayland wire for wlr-export-dmabuf";
        return false;
      }
      return true;
    });
    if (!read) {
      return {};
    }

    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::string> names;
    QM_LOG(info) << "[wlgrab] -------- Start of Wayland monitor list --------";
    for (std::size_t i = 0; i < state.monitors.size(); ++i) {
      const auto &monitor = *state.monitors[i];
      const auto &v = monitor.viewport;
      // Compositor values: widened so extreme ones cannot overflow.
      width = static_cast<std::int32_t>(std::clamp<std::int64_t>(std::max<std::int64_t>(width, std::int64_t {v.width} + v.offset_x), INT32_MIN, INT32_MAX));
      height = static_cast<std::int32_t>(std::clamp<std::int64_t>(std::max<std::int64_t>(height, std::int64_t {v.height} + v.offset_y), INT32_MIN, INT32_MAX));
      QM_LOG(info) << "[wlgrab] Monitor " << i << " is " << monitor.name << ": " << monitor.description;
      names.emplace_back(monitor.name.empty() ? std::to_string(i) : monitor.name);
    }
    QM_LOG(info) << "[wlgrab] --------- End of Wayland monitor list ---------";
    env_width = width;
    env_height = height;
    return names;
  }

  std::vector<output_record_t> list_monitors() {
    display_handle_t display;
    registry_state_t state;  // released before the connection
    const bool read = read_outputs(display, state, [](const registry_state_t &s) {
      if (!(s.found & registry_state_t::found_xdg_output)) {
        QM_LOG(error) << "[wayland] Missing Wayland wire XDG_OUTPUT";
        return false;
      }
      return true;
    });
    if (!read) {
      return {};
    }
    std::vector<output_record_t> records;
    for (const auto &monitor : state.monitors) {
      records.push_back({monitor->name, monitor->description, monitor->viewport});
    }
    return records;
  }

}  // namespace wl
