// KWin capture: the connection to KWin with its outputs, output order and
// screencast global, the stream of one output handed to the PipeWire base,
// and the listing of KWin's outputs in KWin's order.
#include "platform/linux/capture/kwin.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <tuple>

#include <wayland-client.h>

#include "foundation/logging.h"
#include "kde-output-order-v1-client-protocol.h"
#include "platform/linux/capabilities.h"
#include "platform/linux/capture/pipewire_display.h"
#include "platform/linux/capture/wayland.h"
#include "platform/linux/display/private_connectors.h"
#include "platform/linux/services.h"
#include "zkde-screencast-unstable-v1-client-protocol.h"

namespace kwin {

  namespace {

    constexpr std::uint32_t pointer_embedded = 2;
    constexpr auto stream_wait = std::chrono::seconds {5};

    output_parameter_t &param(void *data) {
      return *static_cast<output_parameter_t *>(data);
    }

    void on_geometry(void *data, wl_output *, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t, std::int32_t, const char *, const char *, std::int32_t) {
      param(data).x = x;
      param(data).y = y;
    }

    void on_mode(void *data, wl_output *, std::uint32_t flags, std::int32_t width, std::int32_t height, std::int32_t) {
      if (flags & WL_OUTPUT_MODE_CURRENT) {
        param(data).width = width;
        param(data).height = height;
      }
    }

    void on_done(void *, wl_output *) {}

    void on_scale(void *, wl_output *, std::int32_t) {}

    void on_name(void *data, wl_output *, const char *name) {
      param(data).name = name ? name : "";
    }

    void on_description(void *, wl_output *, const char *) {}

    const wl_output_listener output_listener {on_geometry, on_mode, on_done, on_scale, on_name, on_description};

    void on_order_output(void *data, kde_output_order_v1 *, const char *name) {
      static_cast<wayland_connection_t *>(data)->output_order_names.emplace_back(name ? name : "");
    }

    void on_order_done(void *, kde_output_order_v1 *) {}

    const kde_output_order_v1_listener order_listener {on_order_output, on_order_done};

    void on_global_remove(void *, wl_registry *, std::uint32_t) {}

    const wl_registry_listener registry_listener {wayland_connection_t::on_global, on_global_remove};

    void on_stream_closed(void *, zkde_screencast_stream_unstable_v1 *) {
      QM_LOG(warning) << "[kwingrab] stream closed by server";
    }

    void on_stream_created(void *data, zkde_screencast_stream_unstable_v1 *, std::uint32_t node) {
      auto &c = *static_cast<wayland_connection_t *>(data);
      c.node_id = node;
      c.created = true;
      c.failed = false;
      QM_LOG(debug) << "[kwingrab] created event, node_id=" << node;
    }

    void on_stream_failed(void *data, zkde_screencast_stream_unstable_v1 *, const char *error) {
      auto &c = *static_cast<wayland_connection_t *>(data);
      c.failure_text = error ? error : "unknown error";
      c.failed = true;
      c.created = false;
      QM_LOG(error) << "[kwingrab] failed event: " << c.failure_text;
    }

    void on_stream_serial(void *data, zkde_screencast_stream_unstable_v1 *, std::uint32_t high, std::uint32_t low) {
      auto &c = *static_cast<wayland_connection_t *>(data);
      c.object_serial = static_cast<std::uint64_t>(high) << 32 | low;
      QM_LOG(debug) << "[kwingrab] serial event, objectserial=" << c.object_serial;
    }

    const zkde_screencast_stream_unstable_v1_listener stream_listener {on_stream_closed, on_stream_created, on_stream_failed, on_stream_serial};

  }  // namespace

  void wayland_connection_t::on_global(void *data, wl_registry *registry, std::uint32_t name, const char *interface, std::uint32_t version) {
    auto &c = *static_cast<wayland_connection_t *>(data);
    if (std::strcmp(interface, kde_output_order_v1_interface.name) == 0 && !c.output_order) {
      const auto v = std::min<std::uint32_t>(version, 1);
      c.output_order = static_cast<kde_output_order_v1 *>(wl_registry_bind(registry, name, &kde_output_order_v1_interface, v));
      kde_output_order_v1_add_listener(c.output_order, &order_listener, &c);
      QM_LOG(debug) << "[kwingrab] bound kde_output_order_v1 version " << v;
    } else if (std::strcmp(interface, zkde_screencast_unstable_v1_interface.name) == 0 && !c.screencast) {
      const auto v = std::min<std::uint32_t>(version, 6);
      c.screencast = static_cast<zkde_screencast_unstable_v1 *>(wl_registry_bind(registry, name, &zkde_screencast_unstable_v1_interface, v));
      QM_LOG(debug) << "[kwingrab] bound zkde_screencast_unstable_v1 version " << v;
    } else if (std::strcmp(interface, wl_output_interface.name) == 0) {
      const auto v = std::min<std::uint32_t>(version, 4);
      auto *output = static_cast<wl_output *>(wl_registry_bind(registry, name, &wl_output_interface, v));
      auto parameter = std::make_shared<output_parameter_t>();
      auto [it, inserted] = c.outputs.emplace(output, parameter);
      if (!inserted) {
        QM_LOG(warning) << "[kwingrab] Ignoring output " << static_cast<const void *>(output) << " because map emplace failed.";
        wl_output_destroy(output);
        return;
      }
      wl_output_add_listener(output, &output_listener, parameter.get());
      QM_LOG(debug) << "[kwingrab] bound wl_output version " << v << " instance: " << static_cast<const void *>(output);
    }
  }

  int wayland_connection_t::connect(bool write_permission_file) {
    if (write_permission_file) {
      ensure_permission_desktop_file();
    }
    const auto name = platf::services::process_environment()->get("WAYLAND_DISPLAY");
    if (!name) {
      QM_LOG(error) << "[kwingrab] WAYLAND_DISPLAY not set";
      return -1;
    }
    if (wl::recently_silent(*name)) {
      return -1;  // said when it did not answer
    }
    display = wl_display_connect(name->c_str());
    if (!display) {
      QM_LOG(error) << "[kwingrab] cannot connect to Wayland display: " << *name;
      return -1;
    }
    registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, this);
    // The first round-trip binds the globals, the second brings their state.
    if (!wl::bounded_roundtrip(display, "kwingrab", *name) || !wl::bounded_roundtrip(display, "kwingrab", *name)) {
      disconnect();
      return -1;
    }
    return 0;
  }

  int wayland_connection_t::stream_output(const std::string &name) {
    if (outputs.empty()) {
      QM_LOG(error) << "[kwingrab] no wl_output found";
      return -1;
    }
    auto chosen = outputs.begin();
    if (!name.empty()) {
      for (auto it = outputs.begin(); it != outputs.end(); ++it) {
        if (it->second->name == name) {
          chosen = it;
        }
      }
    }
    if (!screencast) {
      if (permission_file_created()) {
        QM_LOG(error) << "[kwingrab] zkde_screencast_unstable_v1 not found in registry. A new permission desktop file was automatically created but might now have been recognized yet. Try restarting Veltra or set KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 to fully disable permission checks.";
      } else {
        QM_LOG(error) << "[kwingrab] zkde_screencast_unstable_v1 not found in registry. Check permission desktop file for Veltra or set KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 to fully disable permission checks.";
      }
      return -1;
    }
    selected_output = chosen->second;
    stream = zkde_screencast_unstable_v1_stream_output(screencast, chosen->first, pointer_embedded);
    zkde_screencast_stream_unstable_v1_add_listener(stream, &stream_listener, this);

    const auto deadline = std::chrono::steady_clock::now() + stream_wait;
    while (!created && !failed) {
      wl_display_flush(display);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left < 1) {
        break;
      }
      pollfd pfd {wl_display_get_fd(display), POLLIN, 0};
      const int ready = poll(&pfd, 1, static_cast<int>(left));
      if (ready > 0 && wl_display_dispatch(display) < 0) {
        QM_LOG(error) << "[kwingrab] wl_display_dispatch failed";
        return -1;
      }
    }
    if (failed) {
      QM_LOG(error) << "[kwingrab] stream_output failed: " << failure_text;
      return -1;
    }
    if (node_id == no_node && object_serial == no_serial) {
      QM_LOG(error) << "[kwingrab] timeout waiting for created event";
      return -1;
    }
    QM_LOG(info) << "[kwingrab] stream created, PipeWire node " << node_id;
    const auto &out = *selected_output;
    if (out.width != 0 && out.height != 0) {
      QM_LOG(info) << "[kwingrab] Screencasting output" << " name " << out.name << " position " << out.x << "x" << out.y << " resolution " << out.width << "x" << out.height;
      return 0;
    }
    QM_LOG(error) << "[kwingrab] could not determine output dimensions";
    return -1;
  }

  void wayland_connection_t::disconnect() {
    wl::release(stream, zkde_screencast_stream_unstable_v1_close);
    wl::release(screencast, zkde_screencast_unstable_v1_destroy);
    wl::release(output_order, kde_output_order_v1_destroy);
    for (auto &[output, parameter] : outputs) {
      wl_output_destroy(output);
    }
    outputs.clear();
    wl::release(registry, wl_registry_destroy);
    if (display) {
      wl_display_flush(display);  // the close reaches KWin before the connection ends
      wl_display_disconnect(display);
      display = nullptr;
    }
    failure_text.clear();
    output_order_names.clear();
    selected_output.reset();
  }

  namespace detail {

    std::vector<std::shared_ptr<output_parameter_t>> ordered_outputs(const std::vector<std::shared_ptr<output_parameter_t>> &outputs, const std::vector<std::string> &order_names) {
      auto sorted = outputs;
      for (auto &o : sorted) {
        const auto it = std::find(order_names.begin(), order_names.end(), o->name);
        o->order_index = static_cast<std::uint64_t>(it - order_names.begin());
      }
      std::stable_sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) {
        return std::tie(a->order_index, a->x, a->y) < std::tie(b->order_index, b->x, b->y);
      });
      return sorted;
    }

  }  // namespace detail

  std::vector<std::string> enumerate_displays() {
    namespace lpd = platf::linux_private_display;
    bool private_hdr = false;
    for (const auto &name : lpd::private_connector_set()) {
      private_hdr = private_hdr || lpd::connector_supports_hdr10(name);
    }
    if (has_elevated_privileges(false) && !private_hdr) {
      return {""};
    }
    wayland_connection_t connection;
    if (connection.connect(true) != 0 || connection.outputs.empty()) {
      return {};
    }
    std::vector<std::shared_ptr<output_parameter_t>> outputs;
    for (const auto &[proxy, parameter] : connection.outputs) {
      outputs.push_back(parameter);
    }
    std::vector<std::string> names;
    for (const auto &o : detail::ordered_outputs(outputs, connection.output_order_names)) {
      QM_LOG(info) << "[kwingrab] Found output: " << o->name << " order: " << o->order_index << " position: " << o->x << "x" << o->y << " resolution: " << o->width << "x" << o->height;
      names.push_back(o->name);
    }
    return names;
  }

  namespace {

    class kwin_t: public pipewire::pipewire_display_t {
    public:
      ~kwin_t() override { connection_.reset(); }

      int select_stream(const std::string &name, int &fd, std::uint32_t &node_id, std::uint64_t &object_serial) override {
        connection_.reset();
        connection_ = std::make_unique<wayland_connection_t>();
        if (connection_->connect(true) != 0 || connection_->stream_output(name) != 0 || !connection_->selected_output) {
          return -1;
        }
        fd = -1;  // KWin's streams live on the default PipeWire daemon
        node_id = connection_->node_id;
        object_serial = connection_->object_serial;
        const auto &out = *connection_->selected_output;
        offset_x = out.x;
        offset_y = out.y;
        width = out.width;
        height = out.height;
        logical_width = 0;
        logical_height = 0;
        return 0;
      }

    private:
      std::unique_ptr<wayland_connection_t> connection_;
    };

  }  // namespace

  std::shared_ptr<platf::display_t> make_display(platf::mem_type_e mem_type, const std::string &name, const video::config_t &config) {
    auto display = std::make_shared<kwin_t>();
    if (display->init(mem_type, name, config) != 0) {
      return nullptr;
    }
    return display;
  }

}  // namespace kwin
