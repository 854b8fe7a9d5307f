// Start-up of the Linux platform layer: encoder environment, GBM, the
// session's desktop protocol, the capture backends found usable (see
// capture_backends.h) and the EGL entry points.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "foundation/utility.h"
#include "platform/linux/capture/mem_type.h"

namespace platf {

  // Sets what the host itself puts into the process environment: the
  // encoders' variables and, in a gamescope session whose file describes
  // the compositor in use, its DISPLAY. Called once, after the configuration
  // is read and before the first thread starts: setenv may move environ
  // under another thread's getenv.
  void set_process_environment();

  // Called once on the main thread at start-up; reads the environment only.
  // The lifetime object on success; null when no capture backend is usable
  // or EGL cannot be loaded.
  std::unique_ptr<deinit_t> init();

  // Display names of the first backend of the start-up set that answers for
  // this memory type (gamescope, NvFBC for CUDA, wlroots, KMS, X11, portal,
  // KWin); nothing is merged.
  std::vector<std::string> display_names(mem_type_e mem_type);

  // True when the session is Wayland, KWin answers with kde_output_order_v1
  // and lists at least one output.
  bool kwin_capture_available();

  namespace detail {

    // The probes init and display_names consult, one per backend step; the
    // defaults call the capture code, tests hand in their own.
    struct capture_probes_t {
      std::function<std::optional<std::string>()> gamescope_wayland_display;
      std::function<bool(const std::string &)> gamescope_connects;  // quiet connect, then disconnect
      std::function<std::vector<std::string>()> nvfbc_displays;
      std::function<std::vector<std::string>()> wlr_displays;
      std::function<std::vector<std::string>()> private_connectors;
      std::function<bool()> kwin_capture_available;
      std::function<std::vector<std::string>(mem_type_e)> kms_displays;
      std::function<std::vector<std::string>()> x11_displays;
      std::function<std::vector<std::string>()> portal_displays;
      std::function<std::vector<std::string>()> kwin_displays;
      std::function<bool()> load_egl;  // under the EGL display mutex
      std::function<bool()> cuda_runtime;  // the RGBA_to_NV12 kernel's runtime is there
      // Whether the portal offers screen casts, asked without a session (a
      // session may have to wait for its user) on a thread of init's own,
      // which the returned deinit_t stops and joins; it may wait until the
      // portal answers or the token's stop. Empty: portal_displays decides,
      // at once.
      std::function<bool(const std::stop_token &)> portal_available;
      // Whether there is a session bus to ask the portal on, found without
      // a wait; empty: assumed.
      std::function<bool()> portal_bus;
    };

    const capture_probes_t &default_capture_probes();

    void set_process_environment(const capture_probes_t &probes);
    std::unique_ptr<deinit_t> init(const capture_probes_t &probes);
    std::vector<std::string> display_names(mem_type_e mem_type, const capture_probes_t &probes);

  }  // namespace detail

}  // namespace platf
