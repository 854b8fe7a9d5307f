// KWin screencast capture: the Wayland connection to KWin (its outputs,
// their order and the screencast global), the permission desktop file KWin
// asks of programs that use that global, the KWin display on the PipeWire
// base and the listing of KWin's outputs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/capture/display.h"

struct wl_display;
struct wl_registry;
struct wl_output;
struct kde_output_order_v1;
struct zkde_screencast_unstable_v1;
struct zkde_screencast_stream_unstable_v1;

namespace kwin {

  // The application ID the permission file is named after.
  inline constexpr const char *application_id = "quillmere";

  inline constexpr std::uint32_t no_node = 0xffffffffu;
  inline constexpr std::uint64_t no_serial = 0xffffffffu;

  struct output_parameter_t {
    std::string name;
    std::int32_t width = 0;  // 0 until a current mode arrives
    std::int32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint64_t order_index = ~std::uint64_t {0};
  };

  struct wayland_connection_t {
    wayland_connection_t() = default;
    wayland_connection_t(const wayland_connection_t &) = delete;
    wayland_connection_t &operator=(const wayland_connection_t &) = delete;
    ~wayland_connection_t() { disconnect(); }

    // Connects to WAYLAND_DISPLAY and reads the registry; 0 or -1 (logged).
    // With write_permission_file KWin's permission file is seen to first.
    int connect(bool write_permission_file);

    // Asks KWin to stream the named output (the first one when none has the
    // name) and waits up to 5 s for the stream; 0 when it was created and
    // the output's size is known.
    int stream_output(const std::string &name);

    // Releases every protocol object and the connection.
    void disconnect();

    bool output_order_bound() const { return output_order != nullptr; }

    static void on_global(void *data, wl_registry *registry, std::uint32_t name, const char *interface, std::uint32_t version);

    std::uint32_t node_id = no_node;
    std::uint64_t object_serial = no_serial;
    std::shared_ptr<output_parameter_t> selected_output;
    wl_display *display = nullptr;
    wl_registry *registry = nullptr;
    kde_output_order_v1 *output_order = nullptr;
    zkde_screencast_unstable_v1 *screencast = nullptr;
    zkde_screencast_stream_unstable_v1 *stream = nullptr;
    std::map<wl_output *, std::shared_ptr<output_parameter_t>> outputs;
    std::vector<std::string> output_order_names;
    bool failed = false;
    bool created = false;
    std::string failure_text;
  };

  // Sees once per process that KWin will offer the screencast global to this
  // executable; may write a permission file and wait 3 s for KWin to read it.
  void ensure_permission_desktop_file();

  // True when the last permission check wrote a new file (KWin may not have
  // read it yet).
  bool permission_file_created();

  // KWin's output names in KWin's order; [""] while privileged (KWin is not
  // contacted then), empty when KWin cannot be reached.
  std::vector<std::string> enumerate_displays();

  // The KWin display for an output, or empty (logged).
  std::shared_ptr<platf::display_t> make_display(platf::mem_type_e mem_type, const std::string &name, const video::config_t &config);

  namespace detail {
    // What the permission check reads from the process and its environment.
    struct permission_inputs_t {
      std::string executable;  // empty when /proc/self/exe cannot be read
      std::optional<std::string> data_dirs;  // XDG_DATA_DIRS
      std::optional<std::string> no_permission_checks;  // KWIN_WAYLAND_NO_PERMISSION_CHECKS
      std::string applications_dir;  // the user's applications folder; empty when unknown
      std::int64_t now_ms = 0;
    };

    enum class permission_outcome_e {
      not_needed,  // a file names this executable, or KWin checks nothing
      written,  // a new temporary file KWin has yet to read
      write_failed,  // one was needed but could not be written
    };

    // One permission check without the once-per-process guard and the wait.
    permission_outcome_e check_permission_file(const permission_inputs_t &inputs);

    // The Exec value of a desktop file: after "Exec=" on the first line that
    // starts so and is longer than 5 characters; empty when none.
    std::string desktop_file_exec(const std::string &path);

    // Output names sorted by KWin's order, then position; assigns order_index.
    std::vector<std::shared_ptr<output_parameter_t>> ordered_outputs(const std::vector<std::shared_ptr<output_parameter_t>> &outputs, const std::vector<std::string> &order_names);
  }  // namespace detail

}  // namespace kwin
