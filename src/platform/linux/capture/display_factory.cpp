// The display factory: backend choice in its fixed order and the capability
// decision before compositor capture.
#include "platform/linux/capture/display_factory.h"

#include <sys/prctl.h>
#include <sys/capability.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/linux/capabilities.h"
#include "platform/linux/capture/gamescope.h"
#include "platform/linux/capture/kwin.h"
#include "platform/linux/capture/kms.h"
#include "platform/linux/capture/kms_display.h"
#include "platform/linux/capture/nvfbc_display.h"
#include "platform/linux/capture/portal.h"
#include "platform/linux/capture/wlr_display.h"
#include "platform/linux/capture/x11.h"
#include "platform/linux/capture_backends.h"
#include "platform/linux/display/private_connectors.h"

namespace platf {

  namespace {
    constexpr cap_value_t cap_sys_admin = CAP_SYS_ADMIN;

    bool pipewire_mem_type(mem_type_e t) {
      return t == mem_type_e::system || t == mem_type_e::vaapi || t == mem_type_e::cuda || t == mem_type_e::vulkan;
    }

    std::shared_ptr<display_t> build(const make_display_fn &make, mem_type_e mem_type, const std::string &name, const video::config_t &config) {
      return make ? make(mem_type, name, config) : nullptr;
    }

    std::string after_last_colon(const std::string &name) {
      const auto colon = name.rfind(':');
      return colon == std::string::npos ? name : name.substr(colon + 1);
    }

    bool contains(const std::vector<std::string> &list, const std::string &value) {
      return std::find(list.begin(), list.end(), value) != list.end();
    }

    bool skipped_in_fallback(const display_backends_t &b, const std::string &listed) {
      const auto connector = after_last_colon(listed);
      if (b.is_private_output && b.is_private_output(connector)) {
        return true;
      }
      return b.virtual_driver_connectors && contains(b.virtual_driver_connectors(), connector);
    }

    std::shared_ptr<display_t> gamescope_fallback(mem_type_e mem_type, const video::config_t &config, const display_backends_t &b) {
      const bool hdr_wanted = config.dynamic_range != 0 && !config.sdr_capture;
      const auto kms_names = b.kms_enumerate ? b.kms_enumerate(mem_type) : std::vector<std::string> {};
      for (const auto &listed : kms_names) {
        if (skipped_in_fallback(b, listed)) {
          continue;
        }
        auto display = build(b.kms, mem_type, listed, config);
        if (display && (!hdr_wanted || display->is_hdr())) {
          QM_LOG(warning) << "Gamescope capture failed; using " << "KMS" << " capture for the existing display.";
          return display;
        }
      }
      if (!hdr_wanted && b.getenv && b.getenv("DISPLAY")) {
        const auto x11_names = b.x11_enumerate ? b.x11_enumerate() : std::vector<std::string> {};
        for (const auto &listed : x11_names) {
          if (skipped_in_fallback(b, listed)) {
            continue;
          }
          if (auto display = build(b.x11, mem_type, listed, config)) {
            QM_LOG(warning) << "Gamescope capture failed; using " << "X11" << " capture for the existing display.";
            return display;
          }
        }
      }
      QM_LOG(error) << "Gamescope and regular display capture are unavailable for the requested format.";
      return nullptr;
    }
  }  // namespace

  bool drop_effective_elevated_privileges() {
    cap_t caps = cap_get_proc();
    if (!caps) {
      QM_LOG(error) << "[misc] drop_effective_elevated_privileges failed to get process capabilities";
      return false;
    }
    if (cap_set_flag(caps, CAP_EFFECTIVE, 1, &cap_sys_admin, CAP_CLEAR) != 0) {
      QM_LOG(error) << "[misc] drop_effective_elevated_privileges failed to update the capability set: " << std::strerror(errno);
      cap_free(caps);
      return false;
    }
    if (cap_set_proc(caps) != 0) {
      QM_LOG(error) << "[misc] drop_effective_elevated_privileges failed to clear effective capabilities: " << std::strerror(errno);
      cap_free(caps);
      return false;
    }
    cap_free(caps);
    caps = cap_get_proc();
    if (!caps) {
      QM_LOG(error) << "[misc] drop_effective_elevated_privileges failed to verify process capabilities";
      return false;
    }
    cap_flag_value_t value = CAP_SET;
    const bool read = cap_get_flag(caps, cap_sys_admin, CAP_EFFECTIVE, &value) == 0;
    cap_free(caps);
    if (!read || value == CAP_SET) {
      QM_LOG(error) << "[misc] drop_effective_elevated_privileges verification found effective capability: " << 21;
      return false;
    }
    if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) {
      QM_LOG(error) << "[misc] drop_effective_elevated_privileges failed to set PR_SET_DUMPABLE: " << std::strerror(errno);
      return false;
    }
    return true;
  }

  display_backends_t default_display_backends() {
    display_backends_t b;
    b.kms = [](mem_type_e t, const std::string &name, const video::config_t &config) { return kms::make_display(t, name, config); };
    b.kms_enumerate = [](mem_type_e t) { return kms::enumerate_displays(t); };
    b.wlr = [](mem_type_e t, const std::string &name, const video::config_t &config) { return wl::make_display(t, name, config); };
    b.nvfbc = [](mem_type_e, const std::string &name, const video::config_t &config) { return cuda::nvfbc::make_display(name, config); };
    b.x11 = [](mem_type_e t, const std::string &name, const video::config_t &config) { return x11_make_display(t, name, config); };
    b.x11_enumerate = [] { return x11_enumerate_displays(); };
    b.is_private_output = [](const std::string &name) { return linux_private_display::is_private_display(name); };
    b.private_output_names = [] {
      const auto set = linux_private_display::private_connector_set();
      return std::vector<std::string> {set.begin(), set.end()};
    };
    b.virtual_driver_connectors = [] { return linux_private_display::list_private_connectors(); };
    b.connector_supports_hdr10 = [](const std::string &name) { return linux_private_display::connector_supports_hdr10(name); };
    b.has_elevated_privileges = [](bool extended) { return ::has_elevated_privileges(extended); };
    b.drop_elevated_privileges = [](bool extended) { return ::drop_elevated_privileges(extended); };
    b.drop_effective_elevated_privileges = [] { return drop_effective_elevated_privileges(); };
    b.getenv = [](const char *name) -> std::optional<std::string> {
      const char *value = std::getenv(name);
      return value ? std::optional<std::string> {value} : std::nullopt;
    };
    b.gamescope = [](mem_type_e t, const std::string &name, const video::config_t &config) { return gamescope::make_display(t, name, config); };
    b.portal = [](mem_type_e t, const std::string &name, const video::config_t &config) { return portal::make_display(t, name, config); };
    b.kwin = [](mem_type_e t, const std::string &name, const video::config_t &config) { return kwin::make_display(t, name, config); };
    // The display constructors join here as their backends are built.
    return b;
  }

  std::shared_ptr<display_t> make_display(mem_type_e mem_type, const std::string &display_name, const video::config_t &config) {
    static const auto backends = default_display_backends();
    return make_display(mem_type, display_name, config, backends, found_capture_backends());
  }

  std::shared_ptr<display_t> make_display(mem_type_e mem_type, const std::string &display_name, const video::config_t &config, const display_backends_t &b, std::uint64_t bits) {
    auto has = [&](capture_backend_e backend) {
      return (bits & bit(backend)) != 0;
    };
    // The gamescope backend captures its own compositor whatever was asked.
    const std::string name = has(capture_backend_e::gamescope) ? std::string {"gamescope"} : display_name;
    const bool private_output = b.is_private_output && b.is_private_output(name);

    if (has(capture_backend_e::kms)) {
      QM_LOG(info) << "Screencasting with KMS";
      if (private_output && b.kms_enumerate) {
        b.kms_enumerate(mem_type);  // refreshes the desktop size KMS initialisation copies
      }
      return build(b.kms, mem_type, name, config);
    }

    if (config.dynamic_range > 0 && !config.sdr_10bit && !config.sdr_capture && private_output) {
      QM_LOG(info) << "Capturing the private display through completed DRM frames.";
      const auto monitors = b.kms_enumerate ? b.kms_enumerate(mem_type) : std::vector<std::string> {};
      if (monitors.empty()) {
        QM_LOG(error) << "Direct KMS capture is unavailable for private display [" << name << "]; refusing a compositor fallback that loses the requested mode or HDR.";
        return nullptr;
      }
      if (auto display = build(b.kms, mem_type, name, config)) {
        QM_LOG(info) << "Screencasting private display [" << name << "] with KMS";
        return display;
      }
      QM_LOG(error) << "Direct KMS capture failed for private display [" << name << "]; refusing a compositor fallback that loses the requested mode or HDR.";
      return nullptr;
    }

    if (b.has_elevated_privileges && b.has_elevated_privileges(false)) {
      bool hdr_private = false;
      if (b.private_output_names && b.connector_supports_hdr10) {
        for (const auto &output : b.private_output_names()) {
          if (b.connector_supports_hdr10(output)) {
            hdr_private = true;
            break;
          }
        }
      }
      if (hdr_private || has(capture_backend_e::gamescope)) {
        if (!b.drop_effective_elevated_privileges || !b.drop_effective_elevated_privileges()) {
          QM_LOG(error) << "Failed to clear effective CAP_SYS_ADMIN while retaining it for KMS capture.";
          return nullptr;
        }
        QM_LOG(debug) << "Retaining permitted CAP_SYS_ADMIN for private HDR or Gamescope fallback KMS capture.";
      } else if (!b.drop_elevated_privileges || !b.drop_elevated_privileges(false)) {
        QM_LOG(error) << "Failed to permanently drop CAP_SYS_ADMIN before compositor capture.";
        return nullptr;
      }
    }

    if (has(capture_backend_e::gamescope)) {
      if (auto display = build(b.gamescope, mem_type, name, config)) {
        return display;
      }
      return gamescope_fallback(mem_type, config, b);
    }

    if (has(capture_backend_e::nvfbc) && mem_type == mem_type_e::cuda) {
      QM_LOG(info) << "Screencasting with NvFBC";
      return build(b.nvfbc, mem_type, name, config);
    }

    if (has(capture_backend_e::wlr)) {
      QM_LOG(info) << "Screencasting with Wayland's protocol";
      if (mem_type != mem_type_e::system && mem_type != mem_type_e::vaapi && mem_type != mem_type_e::cuda) {
        QM_LOG(error) << "[wlgrab] Could not initialize display with the given hw device type.";
        return nullptr;
      }
      return build(b.wlr, mem_type, name, config);
    }

    if (has(capture_backend_e::x11)) {
      QM_LOG(info) << "Screencasting with X11";
      return build(b.x11, mem_type, name, config);
    }

    if (has(capture_backend_e::portal)) {
      QM_LOG(info) << "Screencasting with XDG portal";
      if (!pipewire_mem_type(mem_type)) {
        QM_LOG(error) << "[portalgrab] Could not initialize pipewire-based display with the given hw device type.";
        return nullptr;
      }
      if (b.has_elevated_privileges && b.has_elevated_privileges(true) && (!b.drop_elevated_privileges || !b.drop_elevated_privileges(true))) {
        QM_LOG(error) << "[portalgrab] Refusing portal capture after the permanent capability drop failed.";
        return nullptr;
      }
      return build(b.portal, mem_type, name, config);
    }

    if (has(capture_backend_e::kwin)) {
      QM_LOG(info) << "Screencasting with KWin ScreenCast";
      if (!pipewire_mem_type(mem_type)) {
        QM_LOG(error) << "[kwingrab] Could not initialize pipewire-based display with the given hw device type.";
        return nullptr;
      }
      return build(b.kwin, mem_type, name, config);
    }

    return nullptr;
  }

}  // namespace platf
