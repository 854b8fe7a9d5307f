// gamescope capture: the compositor connection (its PipeWire node, the HDR10
// capability of the capture extension, the output's largest mode), the
// capture bounds stock gamescope honours, and the display's factory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/capture/display.h"
#include "platform/linux/capture/wayland.h"

struct wl_display;
struct wl_registry;
struct wl_output;
struct gamescope_pipewire;
struct kestrabel_capture_v1;

namespace gamescope {

  inline constexpr int roundtrip_timeout_ms = 1500;

  struct compositor_connection_t {
    compositor_connection_t() = default;
    compositor_connection_t(const compositor_connection_t &) = delete;
    compositor_connection_t &operator=(const compositor_connection_t &) = delete;
    ~compositor_connection_t() { disconnect(); }

    // 0 when the display connected, its registry was read, gamescope_pipewire
    // was bound and advertised a PipeWire node; -1 otherwise (logged only
    // when log_failures is set).
    int connect(const std::string &display_name, bool log_failures);

    // Releases whatever connect made; safe after a failed connect.
    void disconnect();

    // The capture extension announced HDR10 for the advertised node.
    bool hdr10_profile_matches() const;

    static void on_global(void *data, wl_registry *registry, std::uint32_t name, const char *interface, std::uint32_t version);
    static void on_stream_node(void *data, gamescope_pipewire *proxy, std::uint32_t node_id);
    static void on_hdr10_profile(void *data, kestrabel_capture_v1 *proxy, std::uint32_t node_id, std::uint32_t profile);
    static void on_output_mode(void *data, wl_output *output, std::uint32_t flags, std::int32_t width, std::int32_t height, std::int32_t refresh);

    wl_display *display = nullptr;
    wl_registry *registry = nullptr;
    gamescope_pipewire *pipewire = nullptr;
    kestrabel_capture_v1 *capture = nullptr;
    std::vector<wl_output *> outputs;
    std::uint32_t stream_node = 0xffffffffu;
    bool stream_node_valid = false;
    std::pair<std::int32_t, std::int32_t> largest_mode {0, 0};
    std::pair<std::uint32_t, std::uint32_t> hdr10_profile {0xffffffffu, 0};  // node id, profile
  };

  // The largest size of the output's aspect ratio within both the requested
  // capture size and the output, each side rounded up to even; none when the
  // output or capture size is unknown.
  std::optional<std::pair<std::int32_t, std::int32_t>> capture_bounds(std::int32_t width, std::int32_t height, std::int32_t output_width, std::int32_t output_height);

  // The gamescope display for a stream, or empty (logged).
  std::shared_ptr<platf::display_t> make_display(platf::mem_type_e mem_type, const std::string &name, const video::config_t &config);

}  // namespace gamescope
