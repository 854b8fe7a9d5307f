// A relay between a toolkit's Wayland connection and the compositor, for a
// toolkit (the tray's GTK) that ends the process when its connection breaks.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace system_tray {

  class wayland_relay_t {
  public:
    // Connects to the compositor that WAYLAND_DISPLAY names (relative to
    // XDG_RUNTIME_DIR, or absolute) and listens for the toolkit on a private
    // socket; empty when there is no compositor to reach. `on_lost` runs
    // once, on the relay's thread, when the compositor goes away.
    static std::unique_ptr<wayland_relay_t> open(std::function<void()> on_lost);

    // Stops relaying; the toolkit's end is closed too, so only a toolkit
    // that never connected or is gone may outlive this.
    ~wayland_relay_t();

    wayland_relay_t(const wayland_relay_t &) = delete;
    wayland_relay_t &operator=(const wayland_relay_t &) = delete;

    // The absolute socket path to hand the toolkit as its display name.
    const std::string &socket_path() const;

    // Whether the compositor went away: from then on the toolkit's end stays
    // open and whatever the toolkit sends is dropped, so it never sees the
    // loss itself.
    bool lost() const;

    struct state_t;

  private:
    explicit wayland_relay_t(std::unique_ptr<state_t> state);
    std::unique_ptr<state_t> state_;
    std::string socket_path_;
  };

}  // namespace system_tray
