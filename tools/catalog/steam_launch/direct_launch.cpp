// The direct launch of an installed Steam game: its command line from the
// library, the limiter state for the MangoHud wrapper, the stream's HDR,
// Smooth Motion and DualSense variables, the Steam client, and then the
// game's shell in place of the launcher.
#include "steam_launch.h"

#include <sys/prctl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>

#include "platform/linux/catalog/steam_library.h"

namespace steam_launch {

  namespace {

    namespace fs = std::filesystem;

    constexpr long dualsense_poll_ms = 25;
    constexpr int dualsense_polls = 80;

    std::string first_word(const fs::path &path) {
      std::ifstream file {path};
      std::string word;
      file >> word;
      return word;
    }

    bool set(const char *name, const char *value, bool overwrite = true) {
      return ::setenv(name, value, overwrite ? 1 : 0) == 0;
    }

  }  // namespace

  bool virtual_dualsense_ready() {
    std::error_code ec;
    const fs::path devices {"/sys/bus/usb/devices"};
    fs::directory_iterator list {devices, ec};
    if (ec) {
      return false;
    }
    for (const auto &device : list) {
      const auto resolved = fs::weakly_canonical(device.path(), ec);
      if (ec) {
        ec.clear();
        continue;
      }
      if (resolved.native().find("/devices/platform/kestrabel_ds5_hcd.") == std::string::npos ||
          first_word(device.path() / "idVendor") != "054c" || first_word(device.path() / "idProduct") != "0ce6") {
        continue;
      }
      const std::string prefix = device.path().filename().native() + ":";
      fs::directory_iterator interfaces {devices, ec};
      if (ec) {
        ec.clear();
        continue;
      }
      for (const auto &interface : interfaces) {
        if (interface.path().filename().native().rfind(prefix, 0) != 0) {
          continue;
        }
        fs::directory_iterator cards {interface.path() / "sound", ec};
        if (ec) {
          ec.clear();
          continue;
        }
        for (const auto &card : cards) {
          fs::directory_iterator nodes {card.path(), ec};
          if (ec) {
            ec.clear();
            continue;
          }
          for (const auto &node : nodes) {
            const auto name = node.path().filename().native();
            if (name.size() > 2 && name.rfind("pcm", 0) == 0 && name.back() == 'p') {
              return true;
            }
          }
        }
      }
    }
    return false;
  }

  int direct_launch(std::uint32_t app_id, const platf::steam::direct_launch_options_t &options) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1 || !desktop_environment()) {
      report(LOG_ERR, "unsafe desktop execution context");
      return status_refused;
    }
    metadata_limits_t limits;
    limit_metadata_parsing(limits);
    if (!limits.active) {
      report(LOG_ERR, "could not bound metadata parsing");
      return status_refused;
    }
    std::vector<platf::steam::game_t> games;
    try {
      const auto roots = platf::steam::candidate_roots();
      if (roots.empty()) {
        restore_metadata_limits(limits);
        report(LOG_ERR, "Steam installation is unavailable");
        return status_failed;
      }
      games = platf::steam::scan_installed_games(roots);
    } catch (...) {
      restore_metadata_limits(limits);
      report(LOG_ERR, "Steam metadata parsing failed");
      return status_failed;
    }
    restore_metadata_limits(limits);

    const platf::steam::game_t *game = nullptr;
    for (const auto &entry : games) {
      if (entry.app_id == app_id && entry.installed) {
        game = &entry;
        break;
      }
    }
    if (!game) {
      report(LOG_ERR, "requested AppID is not installed");
      return status_failed;
    }
    const std::string launch = platf::steam::launch_command(*game);
    if (launch.empty() || launch == platf::steam::applaunch_command(app_id)) {
      report(LOG_ERR, "direct launch metadata is incomplete");
      return status_failed;
    }

    const std::string id = std::to_string(app_id);
    if (options.provider == "disabled") {
      remove_limiter_state(id);
    } else if (write_limiter_state(id, options.provider, options.graph, format_limit(options.limit_millihz), options.preset, options.method)
                 .empty()) {
      report(LOG_ERR, "could not create limiter state");
      return status_failed;
    }

    const bool windows = game->launch_oslist == "windows";
    bool policy = set("NVPRESENT_ENABLE_SMOOTH_MOTION", options.smooth ? "1" : "") && set("NVPRESENT_QUEUE_FAMILY", options.queue ? "1" : "") &&
                  set("PROTON_ENABLE_HDR", options.hdr ? "1" : "0") && set("DXVK_HDR", options.hdr ? "1" : "0");
    if (policy && options.wayland_hdr_compatibility && windows) {
      policy = set("ENABLE_HDR_WSI", "1") && set("PROTON_ENABLE_WAYLAND", "1");
    }
    if (!policy) {
      report(LOG_ERR, "could not install launch policy");
      return status_failed;
    }
    if (options.dualsense_compatibility && windows &&
        !(set("PROTON_KEEP_SONY_AUDIO_ENDPOINT_VISIBLE", "1", false) && set("PROTON_SONY_WINDOWS_DEVICE_NAMES", "1", false))) {
      report(LOG_ERR, "could not install DualSense compatibility policy");
      return status_failed;
    }
    if (options.wayland_hdr_compatibility && windows) {
      report(LOG_INFO, "Wayland HDR compatibility enabled for direct Proton launch");
    }

    ensure_steam_client();

    if (options.dualsense_compatibility && options.dualsense_wait && windows && !virtual_dualsense_ready()) {
      report(LOG_INFO, "PlayStation controller attached; waiting for the virtual DualSense before Proton launch");
      long waited = 0;
      bool ready = false;
      for (int poll = 0; poll < dualsense_polls && !ready; ++poll) {
        sleep_ms(dualsense_poll_ms);
        waited += dualsense_poll_ms;
        ready = virtual_dualsense_ready();
      }
      if (ready) {
        report(LOG_INFO, "Virtual DualSense ready after " + std::to_string(waited) + " ms");
      } else {
        report(LOG_WARNING, "Virtual DualSense did not enumerate within 2 s; launching anyway");
      }
    }

    ::execl("/bin/sh", "sh", "-c", launch.c_str(), static_cast<char *>(nullptr));
    const int error = errno;
    report(LOG_ERR, std::string {"exec failed: "} + std::strerror(error));
    return error == ENOENT ? status_not_found : status_refused;
  }

}  // namespace steam_launch
