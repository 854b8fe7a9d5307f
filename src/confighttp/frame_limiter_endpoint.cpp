// The console's frame-limiter status: settings, MangoHUD on PATH and the
// limiter that launches will get.
#include "confighttp/frame_limiter_endpoint.h"

#include <cctype>
#include <shared_mutex>

#include <sys/stat.h>
#include <unistd.h>

#include "config/records/config.h"
#include "confighttp/auth.h"
#include "proc/frame_generation.h"

extern char **environ;

namespace confighttp {

  namespace {

    // The first environment entry whose name is PATH in any case.
    std::string search_path_value() {
      for (char **entry = environ; entry && *entry; ++entry) {
        std::string_view text {*entry};
        auto eq = text.find('=');
        if (eq == std::string_view::npos || eq != 4) {
          continue;
        }
        std::string name {text.substr(0, eq)};
        for (auto &c : name) {
          c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        if (name == "PATH") {
          return std::string {text.substr(eq + 1)};
        }
      }
      return {};
    }

    std::string normalized_provider(const std::string &provider) {
      std::string out;
      for (unsigned char c : provider) {
        if (std::isspace(c) || c == '+' || c == '-' || c == '_') {
          continue;
        }
        out.push_back(static_cast<char>(std::tolower(c)));
      }
      return out;
    }

  }  // namespace

  std::string find_mangohud() {
    const std::string path = search_path_value();
    std::size_t start = 0;
    while (!path.empty()) {
      std::size_t colon = path.find(':', start);
      std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      std::string candidate = (dir.empty() || dir.back() == '/') ? dir + "mangohud" : dir + "/mangohud";
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
      if (colon == std::string::npos) {
        break;
      }
      start = colon + 1;
    }
    return {};
  }

  nlohmann::json frame_limiter_status(const config::frame_limiter_t &s, const std::string &mangohud) {
    const bool available = !mangohud.empty();
    const bool is_mangohud = normalized_provider(s.frame_limiter_provider) == "mangohud";
    const bool uses_proton = proc::limiter_provider_uses_proton(s.frame_limiter_provider);
    const bool combined = proc::limiter_method_uses_mangohud(s.frame_limiter_provider);
    const bool active = s.frame_limiter_enable && ((is_mangohud && available) || uses_proton);
    std::string provider = !active ? "none" : (combined && available) ? "mangohud-proton" : uses_proton ? "proton" : "mangohud";
    std::string message;
    if (combined && available) {
      message = "The MangoHUD overlay and Proton DXVK/VKD3D limiter are available for managed Steam games and supported external Proton launches during a stream.";
    } else if (combined) {
      message = "The Proton DXVK/VKD3D limiter is ready, but MangoHUD was not found in PATH; the overlay will be unavailable.";
    } else if (uses_proton) {
      message = "The Proton DXVK/VKD3D frame limiter is selected for managed Steam games and supported external Proton D3D9-12 launches during a stream.";
    } else if (available) {
      message = "MangoHUD is installed and ready for launched games.";
    } else {
      message = "MangoHUD was not found in PATH; install it to enable Linux frame limiting.";
    }
    const auto millihz = static_cast<std::uint32_t>(s.frame_limiter_fps_limit);
    return {
      {"enabled", s.frame_limiter_enable},
      {"configured_provider", s.frame_limiter_provider.empty() ? std::string {"auto"} : s.frame_limiter_provider},
      {"active_provider", provider},
      {"fps_limit", millihz / 1000.0},
      {"fps_limit_millihz", millihz},
      {"overlay_preset", s.mangohud_preset},
      {"always_show_graph", s.mangohud_always_show_graph},
      {"limiter_method", s.mangohud_limiter_method},
      {"mangohud_available", available},
      {"resolved_path", mangohud},
      {"message", message},
    };
  }

  void GetFrameLimiterStatus(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    log_request(request);
    const std::string mangohud = find_mangohud();
    config::frame_limiter_t settings;
    {
      std::shared_lock lock {config::config_lock};
      settings = config::frame_limiter;
    }
    send_json(response, frame_limiter_status(settings, mangohud));
  }

}  // namespace confighttp
