// A stand-in for gamescope's compositor on libwayland-server: it announces
// gamescope_pipewire v1, kestrabel_capture_v1 v1 and wl_output v4 with
// scripted stream_node, hdr10_profile and modes, or accepts connections and
// never answers. It serves on its own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gamescope_test {

  struct mode_t {
    std::int32_t width;
    std::int32_t height;
    bool current = true;
  };

  struct compositor_spec_t {
    bool pipewire_global = true;
    std::optional<std::uint32_t> stream_node;  // none: never sent
    bool capture_global = true;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> hdr10_profile;  // none: never sent
    std::vector<std::vector<mode_t>> outputs {{{1280, 720}}};  // one wl_output per entry
    bool silent = false;  // accept connections and never answer
  };

  class compositor_t {
  public:
    explicit compositor_t(compositor_spec_t spec);
    ~compositor_t();
    compositor_t(const compositor_t &) = delete;
    compositor_t &operator=(const compositor_t &) = delete;

    // Serving in a private runtime folder; false with the reason in error().
    bool start();

    // Points XDG_RUNTIME_DIR at the folder and GAMESCOPE_WAYLAND_DISPLAY and
    // WAYLAND_DISPLAY at the socket, until the compositor object goes.
    void export_environment() const;

    const std::string &socket_name() const;
    const std::string &error() const;

    struct impl_t;

  private:
    std::unique_ptr<impl_t> impl_;
  };

}  // namespace gamescope_test
