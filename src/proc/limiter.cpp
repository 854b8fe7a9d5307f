// Frame-limiter hand-off: limits, the state file, LD_PRELOAD and the
// Lossless Scaling settings.
#include "proc/limiter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

#include "foundation/utility.h"
#include "proc/proc.h"

namespace proc {

  namespace {

    constexpr std::uint32_t max_limit_millihz = 1000000;


    std::string upper(std::string text) {
      std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(std::toupper(c));
      });
      return text;
    }

    const char *env_value(const char *name) {
      const char *value = std::getenv(name);
      return value && *value ? value : nullptr;
    }

    std::vector<std::string> split_colons(const std::string &value) {
      std::vector<std::string> parts;
      std::size_t start = 0;
      while (true) {
        auto colon = value.find(':', start);
        parts.push_back(value.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) {
          return parts;
        }
        start = colon + 1;
      }
    }

    struct scaling_type_t {
      std::string_view name;
      std::string_view display;
    };

    constexpr scaling_type_t scaling_types[] {
      {"off", "Off"}, {"ls1", "LS1"}, {"fsr", "FSR"}, {"nis", "NIS"}, {"sgsr", "SGSR"}, {"bcas", "BicubicCAS"},
      {"anime4k", "Anime4k"}, {"xbr", "XBR"}, {"sharp-bilinear", "SharpBilinear"}, {"integer", "Integer"}, {"nearest", "Nearest"},
    };

    struct profile_defaults_t {
      bool performance_mode;
      std::int64_t flow_scale;
      std::int64_t resolution_scale;
      std::string_view scaling_type;
      std::int64_t sharpening;
      std::string_view anime4k_size;
      bool anime4k_vrs;
    };

    constexpr profile_defaults_t custom_defaults {false, 50, 100, "off", 5, "S", false};
    constexpr profile_defaults_t recommended_defaults {true, 50, 100, "off", 5, "S", false};

  }  // namespace

  std::optional<std::uint32_t> stream_limit_millihz(const frame_generation_policy_t &policy, std::int32_t configured_limit) {
    // Compared without sign: a negative configured limit means the cap.
    const std::uint32_t configured = configured_limit == 0 ? 0 : std::min(static_cast<std::uint32_t>(configured_limit), max_limit_millihz);
    std::optional<std::int64_t> source;
    bool overflow = false;
    if (policy.limit_override && *policy.limit_override > 0) {
      if (*policy.limit_override > 4294967) {
        overflow = true;
      } else {
        source = static_cast<std::int64_t>(*policy.limit_override) * 1000;
      }
    } else if (policy.rate_millihz != 0) {
      source = policy.rate_millihz;
    } else if (policy.frame_rate > 0) {
      source = rate_to_millihz(policy.frame_rate);
    }
    if (overflow) {
      return configured ? configured : max_limit_millihz;
    }
    if (!source) {
      return configured ? std::optional<std::uint32_t> {configured} : std::nullopt;
    }
    const std::uint32_t limit = *source < 0 || *source > max_limit_millihz ? max_limit_millihz : static_cast<std::uint32_t>(*source);
    return configured ? configured : limit;
  }

  mangohud_limit_t compute_mangohud_limit(const std::string &provider, bool limiter_enabled, bool auto_framegen,
                                          const frame_generation_policy_t &policy, std::int32_t configured_limit) {
    mangohud_limit_t result;
    if (normalized_limiter_provider(provider) != "mangohud" && !limiter_provider_uses_proton(provider)) {
      return result;
    }
    if (!limiter_enabled && !(auto_framegen && policy.frame_generation_requested)) {
      return result;
    }
    if (auto limit = stream_limit_millihz(policy, configured_limit)) {
      result.active = true;
      result.limit_millihz = *limit;
      result.limit_text = millihz_text(*limit);
    }
    return result;
  }

  std::filesystem::path mangohud_state_dir() {
    if (const char *dir = env_value("QUILLMERE_MANGOHUD_STATE_DIR")) {
      return dir;
    }
    if (const char *dir = env_value("XDG_RUNTIME_DIR")) {
      return std::filesystem::path {dir} / "quillmere" / "mangohud";
    }
    if (const char *dir = env_value("XDG_CONFIG_HOME")) {
      return std::filesystem::path {dir} / "quillmere" / "mangohud-runtime";
    }
    if (const char *dir = env_value("HOME")) {
      return std::filesystem::path {dir} / ".config" / "quillmere" / "mangohud-runtime";
    }
    return {};
  }

  std::filesystem::path limiter_state_file_path(const std::string &steam_app_id) {
    if (steam_app_id.empty() || steam_app_id == "0" ||
        !std::all_of(steam_app_id.begin(), steam_app_id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return {};
    }
    auto dir = mangohud_state_dir();
    if (dir.empty()) {
      return {};
    }
    return dir / (steam_app_id + ".state");
  }

  std::filesystem::path write_limiter_state_file(const std::string &steam_app_id, const std::string &provider, bool always_show_graph,
                                                 const std::string &limit_text, const std::string &preset,
                                                 const std::string &limiter_method) {
    auto path = limiter_state_file_path(steam_app_id);
    if (path.empty()) {
      return {};
    }
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      return {};
    }
    std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
    if (ec) {
      return {};
    }

    const auto pid = ::getpid();
    std::filesystem::path temporary = path;
    temporary += ".tmp-" + std::to_string(pid);
    const auto expires = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
    const bool known_preset = preset == "1" || preset == "2" || preset == "3" || preset == "4";
    bool written = false;
    {
      // Created 0600 from the start: the file never exists with wider rights.
      int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) {
        std::string text;
        text += "version=2\n";
        text += "provider=" + provider + "\n";
        text += "limit=" + limit_text + "\n";
        text += "preset=" + std::string {known_preset ? preset : "custom"} + "\n";
        text += std::string {"always_show_graph="} + (always_show_graph ? "1" : "0") + "\n";
        text += std::string {"limiter_method="} + (limiter_method == "early" ? "early" : "late") + "\n";
        text += "owner_pid=" + std::to_string(pid) + "\n";
        text += "expires=" + std::to_string(expires) + "\n";
        std::size_t done = 0;
        written = true;
        while (done < text.size()) {
          auto n = ::write(fd, text.data() + done, text.size() - done);
          if (n < 0 && errno == EINTR) {
            continue;
          }
          if (n <= 0) {
            written = false;
            break;
          }
          done += static_cast<std::size_t>(n);
        }
        written = ::close(fd) == 0 && written;
      }
    }
    if (!written) {
      std::filesystem::remove(temporary, ec);
      return {};
    }
    std::filesystem::permissions(temporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
    if (!ec) {
      std::filesystem::rename(temporary, path, ec);
    }
    if (ec) {
      std::filesystem::remove(temporary, ec);
      return {};
    }
    return path;
  }

  std::string ld_preload_with_shim(const std::string &value) {
    if (value.empty()) {
      return std::string {mangohud_shim};
    }
    for (const auto &entry : split_colons(value)) {
      if (entry == mangohud_shim) {
        return value;
      }
    }
    return value + ":" + std::string {mangohud_shim};
  }

  std::string ld_preload_without_shim(const std::string &value) {
    std::string out;
    for (const auto &entry : split_colons(value)) {
      if (entry.empty() || entry == mangohud_shim) {
        continue;
      }
      if (!out.empty()) {
        out += ':';
      }
      out += entry;
    }
    return out;
  }

  lossless_scaling_settings_t make_lossless_scaling_settings(const ctx_t &app, bool framegen_requested) {
    const bool recommended = util::to_lower(app.lossless_scaling_profile) == "recommended";
    const auto &defaults = recommended ? recommended_defaults : custom_defaults;
    const auto &options = recommended ? app.lossless_scaling_recommended : app.lossless_scaling_custom;

    lossless_scaling_settings_t settings;
    if (recommended) {
      settings.profile = "recommended";
      settings.capture_api = "WGC";
      settings.queue_target = 0;
      settings.hdr = true;
      if (framegen_requested) {
        settings.framegen_mode = "LSFG3";
        settings.lsfg3_mode = "ADAPTIVE";
      }
    } else {
      settings.profile = "custom";
      if (framegen_requested) {
        settings.framegen_mode = "LSFG3";
      }
    }
    settings.performance_mode = options.performance_mode.value_or(defaults.performance_mode);
    settings.flow_scale = std::clamp<std::int64_t>(options.flow_scale.value_or(defaults.flow_scale), 0, 100);

    auto type = util::to_lower(options.scaling_type.value_or(std::string {defaults.scaling_type}));
    auto known = std::find_if(std::begin(scaling_types), std::end(scaling_types), [&](const auto &t) { return t.name == type; });
    if (known == std::end(scaling_types)) {
      type = defaults.scaling_type;
      known = std::find_if(std::begin(scaling_types), std::end(scaling_types), [&](const auto &t) { return t.name == type; });
    }
    if (type == "off") {
      settings.resolution_factor = 1.0;
    } else {
      auto scale = std::clamp<std::int64_t>(options.resolution_scale.value_or(defaults.resolution_scale), 10, 100);
      settings.resolution_factor = std::round(100.0 / static_cast<double>(scale) * 100.0) / 100.0;
    }
    settings.scaling_type = std::string {known->display};
    if (type == "ls1" || type == "fsr" || type == "nis" || type == "sgsr") {
      settings.sharpness = std::clamp<std::int64_t>(options.sharpening.value_or(defaults.sharpening), 1, 10);
      if (type == "ls1") {
        settings.ls1_sharpness = settings.sharpness;
      }
    }
    if (type == "anime4k") {
      settings.anime4k_type = upper(options.anime4k_size.value_or(std::string {defaults.anime4k_size}));
      settings.anime4k_vrs = options.anime4k_vrs.value_or(defaults.anime4k_vrs);
    }
    return settings;
  }

  lossless_scaling_settings_t make_lossless_scaling_settings(bool framegen_requested) {
    ctx_t app;
    {
      std::lock_guard lock {proc_mutex};
      app = proc.running_app;
    }
    return make_lossless_scaling_settings(app, framegen_requested);
  }

  void set_env_optional_int(const std::string &name, const std::optional<std::int64_t> &value) {
    std::lock_guard lock {proc_mutex};
    boost_process_shim::env_at(proc.env, name).value = value ? std::to_string(*value) : std::string {};
  }

}  // namespace proc
