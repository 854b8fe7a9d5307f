// Wayland client plumbing of the wlroots capture: the connection holder, the
// registry bookkeeping (outputs, wl_shm and the screen-copy, linux-dmabuf
// and xdg-output managers) and the listing of capturable outputs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct wl_display;
struct wl_registry;
struct wl_output;
struct zxdg_output_manager_v1;
struct zxdg_output_v1;
struct zwlr_screencopy_manager_v1;
struct zwp_linux_dmabuf_v1;
struct wl_shm;

namespace wl {

  // Owns at most one connection; connecting again disconnects the previous
  // one first.
  class display_handle_t {
  public:
    display_handle_t() = default;
    display_handle_t(const display_handle_t &) = delete;
    display_handle_t &operator=(const display_handle_t &) = delete;
    ~display_handle_t() { reset(); }

    wl_display *get() const { return display_; }

    explicit operator bool() const { return display_ != nullptr; }

    // Disconnects the held connection and keeps `display` instead.
    void reset(wl_display *display = nullptr);

  private:
    wl_display *display_ = nullptr;
  };

  // Connects `handle` to `name`, or to WAYLAND_DISPLAY when name is null;
  // 0 connected, -1 failed (logged). A failed attempt leaves the handle empty,
  // except when WAYLAND_DISPLAY is unset, which leaves it as it was.
  int connect_display(display_handle_t &handle, const char *name = nullptr);

  // Destroys a protocol object, when there is one, and forgets it.
  template <class T>
  void release(T *&proxy, void (*destroy)(T *)) {
    if (proxy) {
      destroy(proxy);
      proxy = nullptr;
    }
  }

  // Position and sizes of one output on the desktop.
  struct viewport_t {
    std::int32_t offset_x = 0;  // logical position (xdg-output)
    std::int32_t offset_y = 0;
    std::int32_t width = 0;  // current mode (wl_output)
    std::int32_t height = 0;
    std::int32_t logical_width = 0;  // xdg-output
    std::int32_t logical_height = 0;
  };

  // One wl_output global; its handlers run on the thread that dispatches the
  // connection.
  class monitor_t {
  public:
    explicit monitor_t(wl_output *output): output {output} {}
    monitor_t(const monitor_t &) = delete;
    monitor_t &operator=(const monitor_t &) = delete;
    ~monitor_t();

    // Requests the output's xdg-output and adds both listeners.
    void listen(zxdg_output_manager_v1 *output_manager);

    static void on_mode(void *data, wl_output *output, std::uint32_t flags, std::int32_t width, std::int32_t height, std::int32_t refresh);
    static void on_logical_position(void *data, zxdg_output_v1 *xdg_output, std::int32_t x, std::int32_t y);
    static void on_logical_size(void *data, zxdg_output_v1 *xdg_output, std::int32_t width, std::int32_t height);
    static void on_name(void *data, zxdg_output_v1 *xdg_output, const char *name);
    static void on_description(void *data, zxdg_output_v1 *xdg_output, const char *description);

    wl_output *output;  // bound at version 2
    zxdg_output_v1 *xdg_output = nullptr;
    std::string name;
    std::string description;
    viewport_t viewport;
  };

  // What the registry announced. Destroy it before its connection.
  class registry_state_t {
  public:
    static constexpr std::uint32_t found_xdg_output = 1u << 0;
    static constexpr std::uint32_t found_screencopy = 1u << 1;
    static constexpr std::uint32_t found_linux_dmabuf = 1u << 2;
    static constexpr std::uint32_t found_shm = 1u << 3;

    registry_state_t() = default;
    registry_state_t(const registry_state_t &) = delete;
    registry_state_t &operator=(const registry_state_t &) = delete;
    ~registry_state_t();

    // Gets the display's registry and adds the listener; no round trip.
    void listen(wl_display *display);

    // Requests every monitor's xdg-output and adds the output listeners.
    void listen_to_monitors();

    static void on_global(void *data, wl_registry *registry, std::uint32_t name, const char *interface, std::uint32_t version);
    static void on_global_remove(void *data, wl_registry *registry, std::uint32_t name);

    std::vector<std::unique_ptr<monitor_t>> monitors;  // announcement order
    zwlr_screencopy_manager_v1 *screencopy_manager = nullptr;
    zwp_linux_dmabuf_v1 *linux_dmabuf = nullptr;
    wl_shm *shm = nullptr;  // for frames copied into shared memory
    zxdg_output_manager_v1 *output_manager = nullptr;
    std::uint32_t found = 0;  // found_* bits
    wl_registry *registry = nullptr;
  };

  // What a listing keeps of one output once its connection is gone.
  struct output_record_t {
    std::string name;
    std::string description;
    viewport_t viewport;
  };

  // The outputs of the default Wayland display in announcement order, with
  // their xdg-output names and positions; empty when no compositor is
  // reachable or it lacks xdg-output ("[wayland] Missing Wayland wire
  // XDG_OUTPUT"). The connection is closed before returning.
  std::vector<output_record_t> list_monitors();

  // The desktop size of the last enumerate_displays (mode sizes at logical
  // positions); 0 before the first. Written by a listing on one thread, read
  // by display init on another.
  extern std::atomic<std::int32_t> env_width;
  extern std::atomic<std::int32_t> env_height;

  // Capturable output names of the WAYLAND_DISPLAY compositor (the xdg-output
  // name, or the index when it has none); empty when it cannot be reached or
  // lacks xdg-output or screen copy.
  std::vector<std::string> enumerate_displays();

}  // namespace wl
