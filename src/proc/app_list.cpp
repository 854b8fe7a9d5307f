// The application list: reading apps.json, the entries' ids, the lookups.
#include "proc/detail/app_list.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <shared_mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "config/records/config.h"
#include "foundation/file_handler.h"
#include "foundation/logging.h"
#include "foundation/utility.h"

namespace proc {

  using json = nlohmann::json;

  namespace {

    constexpr std::string_view input_only_uuid = "8CB5C136-DA67-4F99-B4A1-F9CD35005CF4";
    constexpr std::string_view terminate_uuid = "E16CBE1B-295D-4632-9A76-EC4180C857D3";
    constexpr std::string_view fallback_uuid = "EAAC6159-089A-46A9-9E24-6436885F6610";

    std::string lower(std::string text) {
      std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(std::tolower(c));
      });
      return text;
    }

    std::string trim(std::string_view text) {
      auto first = std::find_if_not(text.begin(), text.end(), [](unsigned char c) {
        return std::isspace(c);
      });
      auto last = std::find_if_not(text.rbegin(), text.rend(), [](unsigned char c) {
        return std::isspace(c);
      }).base();
      return first < last ? std::string {first, last} : std::string {};
    }

    // The value kinds of an entry's keys. An absent key gives the default.

    // A string; any other type is a type error that fails the list.
    std::string text(const json &entry, const char *key, const std::string &fallback = {}) {
      auto it = entry.find(key);
      return it == entry.end() ? fallback : it->get<std::string>();
    }

    // A string; other types keep the default.
    std::string text_if_string(const json &entry, const char *key, const std::string &fallback = {}) {
      auto it = entry.find(key);
      return it != entry.end() && it->is_string() ? it->get<std::string>() : fallback;
    }

    bool flag(const json &entry, const char *key, bool fallback) {
      auto it = entry.find(key);
      if (it == entry.end()) {
        return fallback;
      }
      if (it->is_boolean()) {
        return it->get<bool>();
      }
      if (it->is_number()) {
        return it->get<double>() != 0.0;
      }
      if (it->is_string()) {
        auto value = lower(it->get<std::string>());
        if (value == "true" || value == "1" || value == "yes") {
          return true;
        }
        if (value == "false" || value == "0" || value == "no") {
          return false;
        }
      }
      return fallback;
    }

    // A boolean only; other types fail the list.
    bool strict_flag(const json &entry, const char *key, bool fallback) {
      auto it = entry.find(key);
      return it == entry.end() ? fallback : it->get<bool>();
    }

    std::int64_t integer(const json &entry, const char *key, std::int64_t fallback) {
      auto it = entry.find(key);
      if (it == entry.end()) {
        return fallback;
      }
      if (it->is_boolean()) {
        return it->get<bool>() ? 1 : 0;
      }
      if (it->is_number_integer()) {
        return it->get<std::int64_t>();
      }
      if (it->is_number_float()) {
        double value = std::trunc(it->get<double>());
        if (!std::isfinite(value) || value < -9.2e18 || value > 9.2e18) {
          return fallback;
        }
        return static_cast<std::int64_t>(value);
      }
      if (it->is_string()) {
        auto value = it->get<std::string>();
        std::size_t at = 0;
        while (at < value.size() && std::isspace(static_cast<unsigned char>(value[at]))) {
          ++at;
        }
        if (at < value.size() && value[at] == '+') {
          ++at;
        }
        std::int64_t number = 0;
        auto [end, ec] = std::from_chars(value.data() + at, value.data() + value.size(), number);
        return ec == std::errc {} ? number : fallback;
      }
      return fallback;
    }

    std::int32_t clamp32(std::int64_t value) {
      return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                                std::numeric_limits<std::int32_t>::max()));
    }

    // A string; a boolean or number as its JSON text.
    std::string lenient_text(const json &entry, const char *key) {
      auto it = entry.find(key);
      if (it == entry.end()) {
        return {};
      }
      if (it->is_string()) {
        return it->get<std::string>();
      }
      if (it->is_boolean() || it->is_number()) {
        return it->dump();
      }
      return {};
    }

    template<class E, std::size_t N>
    std::optional<E> named_value(const std::string &text, const std::array<std::string_view, N> &names) {
      for (std::size_t i = 0; i < N; ++i) {
        if (text == names[i]) {
          return static_cast<E>(i);
        }
      }
      return std::nullopt;
    }

    ctx_t read_entry(const json &entry, std::size_t index) {
      if (!entry.is_object()) {
        throw std::invalid_argument {"application entry is not an object"};
      }
      ctx_t app;
      app.idx = std::to_string(index);
      app.uuid = entry.at("uuid").get<std::string>();
      strict_flag(entry, "exclude-global-prep-cmd", false);
      strict_flag(entry, "exclude-global-state-cmd", false);
      if (entry.contains("display-output")) {
        app.display_output = text(entry, "display-output");
      }
      app.name = text(entry, "name");
      app.cmd = text(entry, "cmd");
      app.working_dir = text(entry, "working-dir");
      app.steam_id = text_if_string(entry, "steam-id");
      app.image_path = text(entry, "image-path");
      if (auto it = entry.find("config-overrides"); it != entry.end() && it->is_object()) {
        for (const auto &[key, value] : it->items()) {
          if (value.is_null()) {
            continue;
          }
          std::string setting = value.is_string() ? value.get<std::string>() : value.dump();
          if (!setting.empty()) {
            app.config_overrides[key] = std::move(setting);
          }
        }
      }
      app.frame_gen_limiter_fix = flag(entry, "frame-gen-limiter-fix", flag(entry, "dlss-framegen-limiter-fix", false));
      app.virtual_screen = flag(entry, "virtual-screen", false);
      app.auto_detach = flag(entry, "auto-detach", true);
      app.wait_all = flag(entry, "wait-all", true);
      app.exit_timeout = std::chrono::seconds {integer(entry, "exit-timeout", 10)};
      app.virtual_display = flag(entry, "virtual-display", false);
      app.scale_factor = clamp32(integer(entry, "scale-factor", 100));
      app.allow_client_commands = flag(entry, "allow-client-commands", true);
      app.terminate_on_pause = flag(entry, "terminate-on-pause", false);
      app.frame_gen_capture_fix = flag(entry, "gen1-framegen-fix", flag(entry, "dlss-framegen-capture-fix", false));
      if (!app.frame_gen_capture_fix) {
        app.frame_gen_capture_fix = flag(entry, "gen2-framegen-fix", false);
      }
      if (app.virtual_screen) {
        static constexpr std::array<std::string_view, 3> modes {"disabled", "per_client", "shared"};
        static constexpr std::array<std::string_view, 5> layouts {"exclusive", "extended", "extended_primary", "extended_isolated",
                                                                  "extended_primary_isolated"};
        app.virtual_display_mode = named_value<virtual_display_mode_e>(lower(lenient_text(entry, "virtual-display-mode")), modes);
        app.virtual_display_layout = named_value<virtual_display_layout_e>(lower(lenient_text(entry, "virtual-display-layout")), layouts);
      }
      if (auto it = entry.find("prefer-10bit-sdr"); it != entry.end() && !it->is_null()) {
        app.prefer_10bit_sdr = flag(entry, "prefer-10bit-sdr", false);
      }
      if (entry.contains("dd-configuration-option")) {
        static constexpr std::array<std::string_view, 5> options {"disabled", "verify_only", "ensure_active", "ensure_primary",
                                                                  "ensure_only_display"};
        auto option = lower(trim(lenient_text(entry, "dd-configuration-option")));
        app.dd_configuration_option = named_value<dd_config_option_e>(option, options);
      }
      app.playnite_id = text_if_string(entry, "playnite-id");
      if (auto it = entry.find("playnite-fullscreen"); it != entry.end()) {
        if (it->is_boolean()) {
          app.playnite_fullscreen = it->get<bool>();
        } else if (it->is_number_integer()) {
          app.playnite_fullscreen = it->get<std::int64_t>() != 0;
        } else if (it->is_string()) {
          auto value = lower(trim(it->get<std::string>()));
          app.playnite_fullscreen = value == "true" || value == "1" || value == "yes";
        }
      }
      app.lossless_scaling_framegen = flag(entry, "lossless-scaling-framegen", false);
      app.lossless_scaling_enabled = flag(entry, "lossless-scaling-enabled", app.lossless_scaling_framegen);
      app.frame_generation_provider = canonical_frame_generation_provider(text_if_string(entry, "frame-generation-provider", "lossless-scaling"));

      // Frame generation: the legacy mode key decides when present.
      if (auto it = entry.find("frame-generation-mode"); it != entry.end() && it->is_string()) {
        auto mode = trim(it->get<std::string>());
        auto folded = lower(mode);
        if (folded == "off" || folded == "none" || folded == "disabled") {
          app.frame_generation = false;
          app.lossless_scaling_framegen = false;
          app.frame_gen_capture_fix = false;
          app.frame_generation_provider = "lossless-scaling";
        } else {
          app.frame_generation_provider = canonical_frame_generation_provider(mode);
          app.frame_generation = true;
          app.lossless_scaling_framegen = app.frame_generation_provider == "lossless-scaling";
        }
      } else {
        app.frame_generation = app.lossless_scaling_framegen || app.frame_generation_provider == "game-provided" ||
                               app.frame_generation_provider == "nvidia-smooth-motion" || app.frame_gen_capture_fix;
      }
      if (auto it = entry.find("lossless-scaling-target-fps"); it != entry.end()) {
        std::optional<double> fps;
        if (it->is_boolean()) {
          fps = it->get<bool>() ? 1.0 : 0.0;
        } else if (it->is_number()) {
          fps = it->get<double>();
        } else if (it->is_string()) {
          fps = std::strtod(it->get<std::string>().c_str(), nullptr);
        }
        if (fps && *fps > 0) {
          app.lossless_scaling_target_fps = fps;
        }
      }
      if (auto limit = integer(entry, "lossless-scaling-rtss-limit", 0); limit > 0) {
        app.lossless_scaling_rtss_limit = clamp32(limit);
      }
      if (!app.lossless_scaling_framegen) {
        app.lossless_scaling_target_fps.reset();
        app.lossless_scaling_rtss_limit.reset();
      }
      return app;
    }

    // What one parse has handed out so far.
    struct identity_state_t {
      std::set<std::string> given_ids;
    };

    bool default_image(const std::string &resolved) {
      return resolved == shared_data_dir() + "/box.png";
    }

    // Entries with a uuid are known by the hash of uuid and box art, so a
    // client that caches art by id sees a new id when the art changes; the
    // plain uuid hash stays an alias. Without a uuid: name and image.
    void assign_app_identity(ctx_t &app, identity_state_t &state, std::int64_t index) {
      auto resolved = resolve_app_image(app.image_path);
      if (app.uuid.empty()) {
        std::vector<std::string> parts {app.name};
        if (!default_image(resolved)) {
          auto digest = image_sha256(resolved);
          parts.push_back(digest ? *digest : resolved);
        }
        auto plain = hash_parts_to_id(parts, index, false);
        app.id = state.given_ids.contains(plain) ? hash_parts_to_id(parts, index, true) : plain;
        state.given_ids.insert(app.id);
        return;
      }
      if (default_image(resolved)) {
        app.art_version = "default";
      } else if (auto digest = image_sha256(resolved)) {
        app.art_version = "sha256:" + *digest;
      } else {
        QM_LOG(warning) << "Failed to compute SHA256 for image [" << resolved << "], falling back to path for app art version";
        app.art_version = "path:" + resolved;
      }
      auto plain = hash_parts_to_id({app.uuid}, index, false);
      auto indexed = hash_parts_to_id({app.uuid}, index, true);
      auto versioned = hash_parts_to_id({app.uuid, "\n", app.art_version}, index, false);
      auto indexed_versioned = hash_parts_to_id({app.uuid, "\n", app.art_version}, index, true);
      app.id = state.given_ids.contains(versioned) ? indexed_versioned : versioned;
      if (state.given_ids.contains(app.id)) {
        app.id = state.given_ids.contains(indexed_versioned) ? indexed : indexed_versioned;
      }
      app.id_aliases.clear();
      if (plain != app.id) {
        app.id_aliases.push_back(plain);
      }
      state.given_ids.insert(app.id);
    }

    // An alias that is some entry's id, or that two entries list, would make
    // a lookup ambiguous: it is dropped.
    void reconcile_aliases(std::vector<ctx_t> &apps) {
      std::set<std::string> current;
      std::map<std::string, int> count;
      for (const auto &app : apps) {
        current.insert(app.id);
        for (const auto &alias : app.id_aliases) {
          ++count[alias];
        }
      }
      for (auto &app : apps) {
        if (app.uuid.empty()) {
          continue;
        }
        std::vector<std::string> kept;
        for (const auto &alias : app.id_aliases) {
          if (alias.empty() || alias == app.id || current.contains(alias) || count[alias] > 1 ||
              std::find(kept.begin(), kept.end(), alias) != kept.end()) {
            continue;
          }
          kept.push_back(alias);
        }
        app.id_aliases = std::move(kept);
      }
    }

    ctx_t builtin_entry(std::string_view uuid, const char *name, const char *image, bool auto_detach, bool wait_all,
                        bool terminate_on_pause, identity_state_t &state, std::size_t index) {
      ctx_t app;
      app.idx = std::to_string(index);
      app.uuid = uuid;
      app.name = name;
      app.image_path = image;
      app.auto_detach = auto_detach;
      app.wait_all = wait_all;
      app.terminate_on_pause = terminate_on_pause;
      app.allow_client_commands = false;
      app.scale_factor = 100;
      app.exit_timeout = std::chrono::seconds {5};
      auto plain = hash_parts_to_id({app.uuid}, static_cast<std::int64_t>(index), false);
      app.id = state.given_ids.contains(plain) ? hash_parts_to_id({app.uuid}, static_cast<std::int64_t>(index), true) : plain;
      state.given_ids.insert(app.id);
      return app;
    }

  }  // namespace

  std::string hash_parts_to_id(const std::vector<std::string> &parts, std::int64_t index, bool append_index) {
    std::string data;
    for (const auto &part : parts) {
      data += part;
    }
    if (append_index) {
      data += std::to_string(index);
    }
    auto value = static_cast<std::int32_t>(util::crc32(data));
    // The most negative value cannot be negated and keeps its sign.
    if (value < 0 && value != std::numeric_limits<std::int32_t>::min()) {
      value = -value;
    }
    return std::to_string(value);
  }

  std::string canonical_frame_generation_provider(std::string_view name) {
    std::string folded;
    for (char c : name) {
      if (std::isalnum(static_cast<unsigned char>(c))) {
        folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
    }
    if (folded == "nvidia" || folded == "smoothmotion" || folded == "nvidiasmoothmotion") {
      return "nvidia-smooth-motion";
    }
    if (folded == "game" || folded == "gameprovided" || folded == "gameprovider") {
      return "game-provided";
    }
    return "lossless-scaling";
  }

  namespace detail {

    std::int32_t id_number(const std::string &id) {
      std::int32_t value = 0;
      auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
      return ec == std::errc {} && end == id.data() + id.size() ? value : 0;
    }

    app_list_t parse_app_list(const std::string &path, bool input_only_mode) {
      app_list_t list;
      list.env = boost_process_shim::environment_snapshot();
      identity_state_t state;
      bool fallback = false;
      bool have_entries = false;

      auto doc = json::parse(file_handler::read_file(path), nullptr, false);
      if (doc.is_discarded()) {
        QM_LOG(warning) << "Couldn't read apps.json properly! Apps will not be loaded.";
      } else if (!doc.is_object() || !doc.contains("apps") || !doc["apps"].is_array()) {
        QM_LOG(warning) << "No apps were defined in apps.json!!!";
      } else {
        try {
          if (auto env = doc.find("env"); env != doc.end() && env->is_object()) {
            for (const auto &[name, value] : env->items()) {
              if (name.empty() || name.find('=') != std::string::npos) {
                QM_LOG(warning) << "Skipping invalid environment variable name [" << name << "]";
                continue;
              }
              boost_process_shim::env_at(list.env, name).value = value.get<std::string>();
            }
          }
          std::size_t index = 0;
          for (const auto &entry : doc["apps"]) {
            auto app = read_entry(entry, index);
            assign_app_identity(app, state, static_cast<std::int64_t>(index));
            list.apps.push_back(std::move(app));
            ++index;
          }
          have_entries = true;
        } catch (const std::exception &e) {
          QM_LOG(error) << "Error happened during app loading: " << e.what();
          QM_LOG(warning) << "Couldn't parse/migrate apps.json properly! Apps will not be loaded.";
          fallback = true;
        }
      }

      if (fallback) {
        QM_LOG(warning) << "No applications configured, adding fallback Desktop entry.";
        list.apps.clear();
        state.given_ids.clear();
        list.apps.push_back(builtin_entry(fallback_uuid, "Desktop (fallback)", "desktop-alt.png", true, false, false, state, 0));
      }
      if (input_only_mode) {
        list.apps.push_back(builtin_entry(input_only_uuid, "Remote Input", "input_only.png", true, true, true, state, list.apps.size()));
        list.input_only_id = id_number(list.apps.back().id);
      }
      list.apps.push_back(builtin_entry(terminate_uuid, "Terminate", "terminate.png", true, true, false, state, list.apps.size()));
      list.terminate_id = id_number(list.apps.back().id);
      if (have_entries) {
        reconcile_aliases(list.apps);
      }
      return list;
    }

  }  // namespace detail

  std::vector<ctx_t> get_apps() {
    std::lock_guard lock {proc_mutex};
    return proc.apps;
  }

  std::optional<ctx_t> find_app(const std::string &id, const std::string &uuid) {
    const auto &apps = proc.apps;
    if (!uuid.empty()) {
      for (const auto &app : apps) {
        if (app.uuid == uuid) {
          return app;
        }
      }
    }
    auto wanted = trim(id);
    if (wanted.empty() || wanted == "0") {
      return std::nullopt;
    }
    for (const auto &app : apps) {
      if (app.id == wanted) {
        return app;
      }
    }
    const ctx_t *holder = nullptr;
    for (const auto &app : apps) {
      if (std::find(app.id_aliases.begin(), app.id_aliases.end(), wanted) != app.id_aliases.end()) {
        if (holder) {
          return std::nullopt;
        }
        holder = &app;
      }
    }
    return holder ? std::optional<ctx_t> {*holder} : std::nullopt;
  }

  std::optional<ctx_t> find_app_by_uuid(const std::string &id, const std::string &uuid) {
    std::lock_guard lock {proc_mutex};
    return find_app(id, uuid);
  }

  std::optional<ctx_t> find_app_by_id(std::int32_t id) {
    if (id <= 0) {
      return std::nullopt;
    }
    std::lock_guard lock {proc_mutex};
    return find_app(std::to_string(id), {});
  }

  void refresh(bool end_running) {
    if (end_running) {
      proc.terminate(false, false, false);
    }
    std::string path;
    bool input_only_mode = false;
    {
      std::shared_lock lock {config::config_lock};
      path = config::stream.file_apps;
      input_only_mode = config::input.enable_input_only_mode;
    }
    auto list = detail::parse_app_list(path, input_only_mode);
    terminate_app_id = list.terminate_id;
    if (list.input_only_id) {
      input_only_app_id = *list.input_only_id;
    }

    proc.running();
    std::lock_guard lock {proc_mutex};
    if (proc.running_app_id <= 0) {
      proc.env = std::move(list.env);
    } else if (!proc.running_app.uuid.empty()) {
      // The running entry may have a new id in the new list.
      for (const auto &app : list.apps) {
        if (app.uuid == proc.running_app.uuid) {
          proc.running_app_id = detail::id_number(app.id);
          break;
        }
      }
    }
    proc.apps = std::move(list.apps);
  }

}  // namespace proc
