// gamescope capture: the compositor connection with its bounded round trips,
// the capture bounds and the PipeWire display of gamescope's output.
#include "platform/linux/capture/gamescope.h"

#include <poll.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "foundation/logging.h"
#include "gamescope-pipewire-client-protocol.h"
#include "kestrabel-capture-v1-client-protocol.h"
#include "platform/linux/capture/gamescope_session.h"
#include "platform/linux/capture/pipewire_display.h"

namespace gamescope {

  namespace {

    void ignore_global_remove(void *, wl_registry *, std::uint32_t) {}

    const wl_registry_listener registry_listener {compositor_connection_t::on_global, ignore_global_remove};

    const gamescope_pipewire_listener pipewire_listener {compositor_connection_t::on_stream_node};

    const kestrabel_capture_v1_listener capture_listener {compositor_connection_t::on_hdr10_profile};

    void ignore_geometry(void *, wl_output *, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, const char *, const char *, std::int32_t) {}

    void ignore_done(void *, wl_output *) {}

    void ignore_scale(void *, wl_output *, std::int32_t) {}

    void ignore_text(void *, wl_output *, const char *) {}

    const wl_output_listener output_listener {ignore_geometry, compositor_connection_t::on_output_mode, ignore_done, ignore_scale, ignore_text, ignore_text};

  }  // namespace

  void compositor_connection_t::on_global(void *data, wl_registry *registry, std::uint32_t name, const char *interface, std::uint32_t version) {
    auto &self = *static_cast<compositor_connection_t *>(data);
    const std::string_view kind {interface};
    if (kind == "gamescope_pipewire" && !self.pipewire) {
      self.pipewire = static_cast<gamescope_pipewire *>(wl_registry_bind(registry, name, &gamescope_pipewire_interface, std::min<std::uint32_t>(version, 1)));
      gamescope_pipewire_add_listener(self.pipewire, &pipewire_listener, &self);
    } else if (kind == "kestrabel_capture_v1" && !self.capture) {
      self.capture = static_cast<kestrabel_capture_v1 *>(wl_registry_bind(registry, name, &kestrabel_capture_v1_interface, 1));
      kestrabel_capture_v1_add_listener(self.capture, &capture_listener, &self);
    } else if (kind == "wl_output") {
      auto *output = static_cast<wl_output *>(wl_registry_bind(registry, name, &wl_output_interface, std::min<std::uint32_t>(version, 4)));
      self.outputs.push_back(output);
      wl_output_add_listener(output, &output_listener, &self);
    }
  }

  void compositor_connection_t::on_stream_node(void *data, gamescope_pipewire *, std::uint32_t node_id) {
    auto &self = *static_cast<compositor_connection_t *>(data);
    self.stream_node = node_id;
    self.stream_node_valid = node_id != 0xffffffffu;
  }

  void compositor_connection_t::on_hdr10_profile(void *data, kestrabel_capture_v1 *, std::uint32_t node_id, std::uint32_t profile) {
    static_cast<compositor_connection_t *>(data)->hdr10_profile = {node_id, profile};
  }

  void compositor_connection_t::on_output_mode(void *data, wl_output *, std::uint32_t flags, std::int32_t width, std::int32_t height, std::int32_t) {
    auto &self = *static_cast<compositor_connection_t *>(data);
    if (!(flags & WL_OUTPUT_MODE_CURRENT) || width <= 0 || height <= 0) {
      return;
    }
    const auto area = static_cast<std::int64_t>(width) * height;
    if (area > static_cast<std::int64_t>(self.largest_mode.first) * self.largest_mode.second) {
      self.largest_mode = {width, height};
    }
  }

  bool compositor_connection_t::hdr10_profile_matches() const {
    return hdr10_profile.second == 1 && stream_node_valid && hdr10_profile.first == stream_node;
  }

  int compositor_connection_t::connect(const std::string &display_name, bool log_failures) {
    disconnect();
    display = wl_display_connect(display_name.c_str());
    if (!display) {
      if (log_failures) {
        QM_LOG(error) << "[gamescope] Could not connect to Wayland display '" << display_name << "'";
      }
      return -1;
    }
    registry = wl_display_get_registry(display);
    if (!registry || wl_registry_add_listener(registry, &registry_listener, this) != 0 || wl::roundtrip_with_timeout(display, roundtrip_timeout_ms) != 0) {
      if (log_failures) {
        QM_LOG(error) << "[gamescope] Failed to enumerate the Wayland registry";
      }
      return -1;
    }
    if (wl::roundtrip_with_timeout(display, roundtrip_timeout_ms) != 0 || !pipewire || !stream_node_valid) {
      if (log_failures) {
        QM_LOG(error) << "[gamescope] gamescope_pipewire v1 did not advertise a PipeWire node";
      }
      return -1;
    }
    return 0;
  }

  void compositor_connection_t::disconnect() {
    wl::release(capture, kestrabel_capture_v1_destroy);
    wl::release(pipewire, gamescope_pipewire_destroy);
    for (auto *output : outputs) {
      wl_output_destroy(output);
    }
    outputs.clear();
    wl::release(registry, wl_registry_destroy);
    if (display) {
      wl_display_flush(display);  // the destroy requests reach the compositor
      wl_display_disconnect(display);
      display = nullptr;
    }
    stream_node = 0xffffffffu;
    stream_node_valid = false;
    largest_mode = {0, 0};
    hdr10_profile = {0xffffffffu, 0};
  }

  std::optional<std::pair<std::int32_t, std::int32_t>> capture_bounds(std::int32_t width, std::int32_t height, std::int32_t out_w, std::int32_t out_h) {
    if (out_w <= 0 || out_h <= 0 || width <= 0 || height <= 0) {
      return std::nullopt;
    }
    auto ceil_div = [](std::int64_t a, std::int64_t b) {
      return (a + b - 1) / b;
    };
    std::int64_t bw, bh;
    if (static_cast<std::int64_t>(width) * out_h > static_cast<std::int64_t>(height) * out_w) {
      bh = std::min(out_h, height);
      bw = ceil_div(static_cast<std::int64_t>(out_w) * bh, out_h);
    } else {
      bw = std::min(out_w, width);
      bh = ceil_div(static_cast<std::int64_t>(out_h) * bw, out_w);
    }
    bw += bw & 1;
    bh += bh & 1;
    return std::pair {static_cast<std::int32_t>(bw), static_cast<std::int32_t>(bh)};
  }

  namespace {

    class display_t final: public pipewire::pipewire_display_t {
    public:
      display_t(std::string wayland_name, const video::config_t &config, bool hdr):
          wayland_name_ {std::move(wayland_name)},
          requested_width_ {config.width},
          requested_height_ {config.height},
          hdr_requested_ {hdr} {
        auto &s = stream().switches;
        s.max_framerate = false;
        s.requested_size = true;
        s.sdr_only = !hdr;
        s.hdr_only = hdr;
      }

      ~display_t() override {
        connection_.reset();
      }

      bool is_hdr() override {
        auto shared = shared_state();
        return hdr_requested_ && connection_ && connection_->hdr10_profile_matches() && shared && shared->color_range.load() == 1 &&
               shared->color_matrix.load() == 1 && shared->transfer_function.load() == 14 && shared->color_primaries.load() == 7 &&
               shared->format.load() == pipewire::spa_format_xbgr_210le;
      }

      bool get_hdr_metadata(platf::hdr_metadata_t &m) override {
        if (!is_hdr()) {
          return false;
        }
        m.display_primaries = {{{35400, 14600}, {8500, 39850}, {6550, 2300}}};
        m.white_point = {15635, 16450};
        m.max_display_luminance = 10000;
        m.min_display_luminance = 0;
        m.max_content_light_level = 0;
        m.max_frame_average_light_level = 0;
        m.max_full_frame_luminance = 0;
        return true;
      }

      bool supports_codec_mode(std::string_view, const video::config_t &config) override {
        if (config.dynamic_range == 0 || config.sdr_capture) {
          return true;
        }
        return connection_ && connection_->hdr10_profile_matches();
      }

      int select_stream(const std::string &name, int &fd, std::uint32_t &node_id, std::uint64_t &serial) override {
        if (!name.empty() && name != "gamescope") {
          QM_LOG(error) << "[gamescope] Unknown display name '" << name << "'";
          return -1;
        }
        connection_ = std::make_unique<compositor_connection_t>();
        if (connection_->connect(wayland_name_, true) != 0) {
          return -1;
        }
        if (hdr_requested_ && !connection_->hdr10_profile_matches()) {
          QM_LOG(error) << "[gamescope] HDR requires the version-matched Kestrabel capture extension; this compositor exposes SDR only.";
          return -1;
        }
        fd = -1;
        node_id = connection_->stream_node;
        serial = pipewire::no_object_serial;
        offset_x = offset_y = 0;
        const auto [out_w, out_h] = connection_->largest_mode;
        width = requested_width_ > 0 ? requested_width_ : out_w;
        height = requested_height_ > 0 ? requested_height_ : out_h;
        bounds_ = {0, 0};
        const auto bounds = capture_bounds(width, height, out_w, out_h);
        if (bounds) {
          bounds_ = *bounds;
        }
        if (bounds && (width > out_w || height > out_h)) {
          QM_LOG(warning) << "[gamescope] Stock Gamescope cannot render a capture larger than its main output (requested " << width << "x" << height << ", output " << out_w << "x" << out_h
                          << "); PipeWire negotiation will use the compositor-supported size";
        } else {
          QM_LOG(info) << "[gamescope] Requesting compositor-side capture bounds " << width << "x" << height << " without changing the physical output mode (stock Gamescope preserves output aspect ratio)";
        }
        complete_geometry();
        return width > 0 && height > 0 ? 0 : -1;
      }

      void complete_geometry() override {
        offset_x = offset_y = 0;
        logical_width = env_width = env_logical_width = width;
        logical_height = env_height = env_logical_height = height;
      }

      bool stream_format_usable() override {
        return !hdr_requested_ || is_hdr();
      }

      bool accepts_negotiated_size(std::int32_t w, std::int32_t h) override {
        if (bounds_.first <= 0 || bounds_.second <= 0) {
          return true;
        }
        return w == bounds_.first && h == bounds_.second;
      }

      int size_settle_ms() override { return 150; }

      const char *wayland_display_name() override { return wayland_name_.c_str(); }

      bool hdr_requested() const { return hdr_requested_; }

    private:
      std::string wayland_name_;
      std::int32_t requested_width_;
      std::int32_t requested_height_;
      std::pair<std::int32_t, std::int32_t> bounds_ {0, 0};
      std::unique_ptr<compositor_connection_t> connection_;
      bool hdr_requested_;
    };

  }  // namespace

  std::shared_ptr<platf::display_t> make_display(platf::mem_type_e mem_type, const std::string &name, const video::config_t &config) {
    using platf::mem_type_e;
    if (mem_type != mem_type_e::system && mem_type != mem_type_e::vaapi && mem_type != mem_type_e::cuda && mem_type != mem_type_e::vulkan) {
      QM_LOG(error) << "[gamescope] Unsupported capture memory type";
      return nullptr;
    }
    const bool hdr = config.dynamic_range != 0 && !config.sdr_capture;
    if (hdr && mem_type != mem_type_e::vaapi && mem_type != mem_type_e::vulkan) {
      QM_LOG(error) << "[gamescope] HDR capture requires the VAAPI or Vulkan DMA-BUF path.";
      return nullptr;
    }
    auto socket = platf::gamescope_session::wayland_display();
    if (!socket) {
      QM_LOG(error) << "[gamescope] GAMESCOPE_WAYLAND_DISPLAY was not found for the current session";
      return nullptr;
    }
    auto display = std::make_shared<display_t>(*socket, config, hdr);
    if (display->init(mem_type, name, config) != 0) {
      return nullptr;
    }
    if (hdr && !display->is_hdr()) {
      QM_LOG(error) << "[gamescope] HDR negotiation did not produce 10-bit BT.2020/PQ full-range pixels.";
      return nullptr;
    }
    QM_LOG(info) << (hdr ? "[gamescope] Using verified HDR10 capture extension" : "[gamescope] Using SDR capture");
    return display;
  }

}  // namespace gamescope
