// Choosing, building and initialising the capture display for a stream, and
// what happens to the elevated capabilities before compositor capture.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/capture/display.h"

namespace platf {

  using make_display_fn = std::function<std::shared_ptr<display_t>(mem_type_e mem_type, const std::string &name, const video::config_t &config)>;

  // What the factory builds displays with and asks about the host. An empty
  // constructor is a backend this host cannot build: choosing it yields no
  // display.
  struct display_backends_t {
    make_display_fn kms;
    std::function<std::vector<std::string>(mem_type_e)> kms_enumerate;
    make_display_fn gamescope;  // PipeWire initialised first
    make_display_fn nvfbc;
    make_display_fn wlr;  // with its EGL display and context for system memory
    make_display_fn x11;
    std::function<std::vector<std::string>()> x11_enumerate;
    make_display_fn portal;  // PipeWire initialised first
    make_display_fn kwin;  // PipeWire initialised first
    std::function<bool(const std::string &)> is_private_output;
    std::function<std::vector<std::string>()> private_output_names;  // configured, else the virtual driver's connectors
    std::function<std::vector<std::string>()> virtual_driver_connectors;
    std::function<bool(const std::string &)> connector_supports_hdr10;
    std::function<bool(bool extended)> has_elevated_privileges;
    std::function<bool(bool extended)> drop_elevated_privileges;
    std::function<bool()> drop_effective_elevated_privileges;
    std::function<std::optional<std::string>(const char *)> getenv;
  };

  // The host's own backends and services.
  display_backends_t default_display_backends();

  // The display for the requested output, or empty (the backends log why).
  std::shared_ptr<display_t> make_display(mem_type_e mem_type, const std::string &display_name, const video::config_t &config);

  // The same on given backends and capture-backend bits.
  std::shared_ptr<display_t> make_display(mem_type_e mem_type, const std::string &display_name, const video::config_t &config, const display_backends_t &backends, std::uint64_t capture_backend_bits);

  // Clears CAP_SYS_ADMIN from the calling thread's effective set while keeping
  // it permitted; false after one error line.
  bool drop_effective_elevated_privileges();

}  // namespace platf
