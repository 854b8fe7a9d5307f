// Reading apps.json: the value kinds of an entry's keys, the environment
// and its expansion, the built-in entries, and the failure flow.
#include "proc/app_list.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <shared_mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "config/records/config.h"
#include "config/records/overrides.h"
#include "foundation/crypto.h"
#include "foundation/file_handler.h"
#include "foundation/logging.h"
#include "foundation/utility.h"
#include "proc/app_ids.h"
#include "proc/detail/text.h"
#include "proc/frame_generation.h"

namespace proc {

  using json = nlohmann::json;

  std::atomic<std::int32_t> terminate_app_id {0};
  std::atomic<std::int32_t> input_only_app_id {0};

  namespace {

    constexpr std::string_view input_only_uuid = "8CB5C136-DA67-4F99-B4A1-F9CD35005CF4";
    constexpr std::string_view terminate_uuid = "E16CBE1B-295D-4632-9A76-EC4180C857D3";
    constexpr std::string_view fallback_uuid = "EAAC6159-089A-46A9-9E24-6436885F6610";

    // The value kinds of an entry's keys. An absent key gives the default.

    // A string; any other type is a type error that fails the entry.
    std::string text(const json &entry, const char *key, const std::string &fallback = {}) {
      auto it = entry.find(key);
      return it == entry.end() ? fallback : it->get<std::string>();
    }

    // A string; other types keep the default.
    std::string text_if_string(const json &entry, const char *key, const std::string &fallback = {}) {
      auto it = entry.find(key);
      return it != entry.end() && it->is_string() ? it->get<std::string>() : fallback;
    }

    bool flag_value(const json &value, bool fallback) {
      if (value.is_boolean()) {
        return value.get<bool>();
      }
      if (value.is_number()) {
        return value.get<double>() != 0.0;
      }
      if (value.is_string()) {
        auto word = util::to_lower(value.get<std::string>());
        if (word == "true" || word == "1" || word == "yes") {
          return true;
        }
        if (word == "false" || word == "0" || word == "no") {
          return false;
        }
      }
      return fallback;
    }

    bool flag(const json &entry, const char *key, bool fallback) {
      auto it = entry.find(key);
      return it == entry.end() ? fallback : flag_value(*it, fallback);
    }

    // A boolean only; other types fail the entry.
    bool strict_flag(const json &entry, const char *key, bool fallback) {
      auto it = entry.find(key);
      return it == entry.end() ? fallback : it->get<bool>();
    }

    std::int64_t integer_value(const json &value, std::int64_t fallback) {
      if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
      }
      if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        return number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? fallback : static_cast<std::int64_t>(number);
      }
      if (value.is_number_integer()) {
        return value.get<std::int64_t>();
      }
      if (value.is_number_float()) {
        double number = std::trunc(value.get<double>());
        if (!std::isfinite(number) || number < -9.2e18 || number > 9.2e18) {
          return fallback;
        }
        return static_cast<std::int64_t>(number);
      }
      if (value.is_string()) {
        const auto &textual = value.get_ref<const std::string &>();
        std::size_t at = 0;
        while (at < textual.size() && std::isspace(static_cast<unsigned char>(textual[at]))) {
          ++at;
        }
        bool negative = false;
        if (at < textual.size() && (textual[at] == '+' || textual[at] == '-')) {
          negative = textual[at] == '-';
          ++at;
        }
        std::uint64_t magnitude = 0;
        auto [end, ec] = std::from_chars(textual.data() + at, textual.data() + textual.size(), magnitude);
        if (ec != std::errc {} || end == textual.data() + at) {
          return fallback;
        }
        constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (negative) {
          return magnitude > max + 1 ? fallback : static_cast<std::int64_t>(0 - magnitude);
        }
        return magnitude > max ? fallback : static_cast<std::int64_t>(magnitude);
      }
      return fallback;
    }

    std::int64_t integer(const json &entry, const char *key, std::int64_t fallback) {
      auto it = entry.find(key);
      return it == entry.end() ? fallback : integer_value(*it, fallback);
    }

    // Values beyond 32 bits are clamped.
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
    std::optional<E> named_value(const std::string &word, const std::array<std::string_view, N> &names) {
      for (std::size_t i = 0; i < N; ++i) {
        if (word == names[i]) {
          return static_cast<E>(i);
        }
      }
      return std::nullopt;
    }

    // "prep-cmd" / "state-cmd": the global commands first unless excluded.
    void read_commands(const json &entry, const char *exclude_key, const char *key, const std::vector<config::prep_cmd_t> &global,
                       std::vector<config::prep_cmd_t> &out, environment_t &env) {
      if (!strict_flag(entry, exclude_key, false)) {
        for (const auto &cmd : global) {
          out.push_back({expand_env(cmd.do_cmd, env), expand_env(cmd.undo_cmd, env), cmd.elevated});
        }
      }
      auto it = entry.find(key);
      if (it == entry.end() || !it->is_array()) {
        return;
      }
      for (const auto &element : *it) {
        if (!element.is_object()) {
          throw std::invalid_argument {std::string {"an element of \""} + key + "\" is not an object"};
        }
        out.push_back({expand_env(text(element, "do"), env), expand_env(text(element, "undo"), env), strict_flag(element, "elevated", false)});
      }
    }

    struct entry_defaults_t {
      std::vector<config::prep_cmd_t> global_prep_cmd;
      std::vector<config::prep_cmd_t> global_state_cmd;
      bool legacy_auto_detect = false;
    };

    // Reads one entry; throws on a value of the wrong type. `name` gets the
    // expanded name (the record takes it after its identity is assigned).
    ctx_t read_entry(const json &entry, std::size_t index, environment_t &env, const entry_defaults_t &defaults) {
      if (!entry.is_object()) {
        throw std::invalid_argument {"the entry is not an object"};
      }
      ctx_t app;
      app.idx = std::to_string(index);
      app.uuid = entry.at("uuid").get<std::string>();
      read_commands(entry, "exclude-global-prep-cmd", "prep-cmd", defaults.global_prep_cmd, app.prep_cmds, env);
      read_commands(entry, "exclude-global-state-cmd", "state-cmd", defaults.global_state_cmd, app.state_cmds, env);
      if (auto it = entry.find("detached"); it != entry.end() && it->is_array()) {
        for (const auto &element : *it) {
          app.detached.push_back(expand_env(element.get<std::string>(), env));
        }
      }
      app.output = expand_env(text(entry, "output"), env);
      if (entry.contains("display-output")) {
        app.display_output = expand_env(text(entry, "display-output"), env);
      }
      app.name = expand_env(text(entry, "name"), env);
      app.cmd = expand_env(text(entry, "cmd"), env);
      app.working_dir = expand_env(text(entry, "working-dir"), env);
      app.steam_id = expand_env(text_if_string(entry, "steam-id"), env);
      app.steam_install_dir = expand_env(text_if_string(entry, "steam-install-dir"), env);
      app.lutris_id = expand_env(text_if_string(entry, "lutris-id"), env);
      app.lutris_directory = expand_env(text_if_string(entry, "lutris-directory"), env);
      app.image_path = expand_env(text(entry, "image-path"), env);
      if (auto it = entry.find("config-overrides"); it != entry.end() && it->is_object()) {
        std::unordered_map<std::string, std::string> overrides;
        for (const auto &[key, value] : it->items()) {
          if (value.is_null()) {
            continue;
          }
          // An entry may tune the stream it starts, never where the host
          // listens, what it trusts or which programs it runs.
          if (!entry_override_allowed(key)) {
            QM_LOG(warning) << "Ignoring config override [" << key << "] of app [" << app.name
                            << "]: only stream, video, display, audio and input options may be overridden per app";
            continue;
          }
          std::string setting = value.is_string() ? expand_env(value.get<std::string>(), env) : value.dump();
          if (!setting.empty()) {
            overrides[key] = std::move(setting);
          }
        }
        config::merge_overrides(app.config_overrides, overrides);
      }
      app.frame_gen_limiter_fix = flag(entry, "frame-gen-limiter-fix", flag(entry, "dlss-framegen-limiter-fix", false));
      app.elevated = flag(entry, "elevated", false);
      app.virtual_screen = flag(entry, "virtual-screen", false);
      app.auto_detach = flag(entry, "auto-detach", true);
      app.wait_all = flag(entry, "wait-all", true);
      app.exit_timeout = std::chrono::seconds {integer(entry, "exit-timeout", 10)};
      app.virtual_display = flag(entry, "virtual-display", false);
      app.virtual_display_primary = flag(entry, "virtual-display-primary", false);
      app.scale_factor = clamp32(integer(entry, "scale-factor", 100));
      app.use_app_identity = flag(entry, "use-app-identity", false);
      app.per_client_app_identity = flag(entry, "per-client-app-identity", false);
      app.allow_client_commands = flag(entry, "allow-client-commands", true);
      app.terminate_on_pause = flag(entry, "terminate-on-pause", false);
      app.gamepad = text(entry, "gamepad");
      app.frame_gen_capture_fix = flag(entry, "gen1-framegen-fix", flag(entry, "dlss-framegen-capture-fix", false));
      if (!app.frame_gen_capture_fix) {
        app.frame_gen_capture_fix = flag(entry, "gen2-framegen-fix", false);
      }
      if (app.virtual_screen) {
        static constexpr std::array<std::string_view, 3> modes {"disabled", "per_client", "shared"};
        static constexpr std::array<std::string_view, 5> layouts {"exclusive", "extended", "extended_primary", "extended_isolated",
                                                                  "extended_primary_isolated"};
        app.virtual_display_mode = named_value<virtual_display_mode_e>(util::to_lower(lenient_text(entry, "virtual-display-mode")), modes);
        app.virtual_display_layout = named_value<virtual_display_layout_e>(util::to_lower(lenient_text(entry, "virtual-display-layout")), layouts);
      }
      if (entry.contains("lossless-scaling-launch-delay")) {
        app.lossless_scaling_launch_delay = clamp32(std::max<std::int64_t>(integer(entry, "lossless-scaling-launch-delay", 0), 0));
      }
      app.lossless_scaling_legacy_auto_detect = entry.contains("lossless-scaling-legacy-auto-detect")
                                                  ? flag(entry, "lossless-scaling-legacy-auto-detect", false)
                                                  : defaults.legacy_auto_detect;
      if (auto it = entry.find("prefer-10bit-sdr"); it != entry.end() && !it->is_null()) {
        app.prefer_10bit_sdr = flag_value(*it, false);
      }
      if (entry.contains("dd-configuration-option")) {
        if (auto option = util::to_lower(detail::trim_space(lenient_text(entry, "dd-configuration-option"))); !option.empty()) {
          static constexpr std::array<std::string_view, 5> options {"disabled", "verify_only", "ensure_active", "ensure_primary",
                                                                    "ensure_only_display"};
          app.dd_configuration_option = named_value<dd_config_option_e>(option, options);
        }
      }
      // A broken Playnite id is that catalog's problem, not the entry's.
      try {
        app.playnite_id = expand_env(text_if_string(entry, "playnite-id"), env);
      } catch (const std::exception &) {
        app.playnite_id.clear();
      }
      if (auto it = entry.find("playnite-fullscreen"); it != entry.end()) {
        if (it->is_boolean()) {
          app.playnite_fullscreen = it->get<bool>();
        } else if (it->is_number_integer()) {
          app.playnite_fullscreen = it->get<std::int64_t>() != 0;
        } else if (it->is_string()) {
          auto word = util::to_lower(detail::trim_space(it->get<std::string>()));
          app.playnite_fullscreen = word == "true" || word == "1" || word == "yes";
        }
      }
      app.lossless_scaling_framegen = flag(entry, "lossless-scaling-framegen", false);
      app.lossless_scaling_enabled = flag(entry, "lossless-scaling-enabled", app.lossless_scaling_framegen);
      app.frame_generation_provider = canonical_frame_generation_provider(text_if_string(entry, "frame-generation-provider", "lossless-scaling"));

      // Frame generation: the legacy mode key decides when present.
      if (auto it = entry.find("frame-generation-mode"); it != entry.end() && it->is_string()) {
        auto mode = detail::trim_space(it->get<std::string>());
        auto folded = util::to_lower(mode);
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
      if (util::to_lower(text_if_string(entry, "lossless-scaling-profile", "custom")) == "recommended") {
        app.lossless_scaling_profile = "recommended";
      }
      if (auto it = entry.find("lossless-scaling-recommended"); it != entry.end()) {
        read_lossless_scaling_options(*it, app.lossless_scaling_recommended);
      }
      if (auto it = entry.find("lossless-scaling-custom"); it != entry.end()) {
        read_lossless_scaling_options(*it, app.lossless_scaling_custom);
      }
      if (!app.lossless_scaling_framegen) {
        app.lossless_scaling_target_fps.reset();
        app.lossless_scaling_rtss_limit.reset();
      }
      return app;
    }

    struct builtin_t {
      std::string_view uuid;
      const char *name;
      const char *image;
      bool auto_detach;
      bool wait_all;
      bool terminate_on_pause;
    };

    constexpr builtin_t remote_input_entry {input_only_uuid, "Remote Input", "input_only.png", true, true, true};
    constexpr builtin_t terminate_entry {terminate_uuid, "Terminate", "terminate.png", true, true, false};
    constexpr builtin_t fallback_entry {fallback_uuid, "Desktop (fallback)", "desktop-alt.png", true, false, false};

    void append_builtin(const builtin_t &kind, std::vector<ctx_t> &apps, std::set<std::string> &given_ids, environment_t &env) {
      ctx_t app;
      const auto index = static_cast<std::int64_t>(apps.size());
      app.idx = std::to_string(index);
      app.uuid = kind.uuid;
      app.name = kind.name;
      app.image_path = expand_env(kind.image, env);
      app.auto_detach = kind.auto_detach;
      app.wait_all = kind.wait_all;
      app.terminate_on_pause = kind.terminate_on_pause;
      app.allow_client_commands = false;
      app.scale_factor = 100;
      app.exit_timeout = std::chrono::seconds {5};
      auto [indexed, plain] = app_id_hash(app.name, app.uuid, app.image_path, index);
      app.id = given_ids.contains(plain) ? indexed : plain;
      given_ids.insert(app.id);
      apps.push_back(std::move(app));
    }

    // The host environment; a machine host's commands run as the session
    // user, so that user's home and folders replace the service's.
    environment_t base_environment() {
      auto env = boost_process_shim::environment_snapshot();
      const char *home = std::getenv("QUILLMERE_SESSION_HOME");
      const char *user = std::getenv("QUILLMERE_SESSION_USER");
      if (std::getenv("QUILLMERE_MACHINE_HOST") && home && *home && user && *user) {
        boost_process_shim::env_at(env, "HOME").value = home;
        boost_process_shim::env_at(env, "USER").value = user;
        boost_process_shim::env_at(env, "LOGNAME").value = user;
        boost_process_shim::env_at(env, "XDG_CONFIG_HOME").value = std::string {home} + "/.config";
        boost_process_shim::env_at(env, "XDG_DATA_HOME").value = std::string {home} + "/.local/share";
      }
      return env;
    }

    // Whether an entry lacks the uuid that every version 2 entry has; such
    // entries get one written into the file instead of being skipped.
    bool lacks_uuid(const json &entry) {
      return entry.is_object() && !entry.contains("uuid");
    }

    std::string describe_entry(const json &entry, std::size_t index) {
      std::string what = "entry " + std::to_string(index);
      if (entry.is_object()) {
        if (auto it = entry.find("name"); it != entry.end() && it->is_string()) {
          what += " [" + it->get<std::string>() + "]";
        }
      }
      return what;
    }

  }  // namespace

  namespace detail {

    std::int32_t id_number(const std::string &id) {
      std::int32_t value = 0;
      auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
      return ec == std::errc {} && end == id.data() + id.size() ? value : 0;
    }

  }  // namespace detail

  namespace detail {

    bool version_above_one(const json &version) {
      if (version.is_number_unsigned()) {
        return version.get<std::uint64_t>() > 1;
      }
      if (version.is_number_float()) {
        return std::trunc(version.get<double>()) > 1.0;  // NaN: false
      }
      return version.get<std::int64_t>() > 1;
    }

  }  // namespace detail

  bool entry_override_allowed(const std::string &name) {
    return config::overridable_option(name) || name == "nvenc_force_split_encode";
  }

  std::string expand_env(const std::string &text, environment_t &env) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c != '$') {
        out += c;
        continue;
      }
      if (i + 1 == text.size()) {
        QM_LOG(warning) << "Trailing '$' at end of environment variable value will be passed through literally";
        out += c;
        break;
      }
      char next = text[i + 1];
      if (next == '$') {
        out += '$';
        ++i;
      } else if (next == '(') {
        // The name ends at the matching ")": names may hold balanced
        // parentheses themselves.
        std::size_t depth = 1;
        std::size_t at = i + 2;
        for (; at < text.size(); ++at) {
          if (text[at] == '(') {
            ++depth;
          } else if (text[at] == ')' && --depth == 0) {
            break;
          }
        }
        if (at >= text.size()) {
          throw std::out_of_range {"Missing closing bracket ')'"};
        }
        out += boost_process_shim::env_at(env, text.substr(i + 2, at - i - 2)).value;
        i = at;
      } else {
        out += c;
        out += next;
        ++i;
      }
    }
    return out;
  }

  void read_lossless_scaling_options(const json &value, lossless_scaling_profile_t &options) {
    if (!value.is_object()) {
      return;
    }
    auto flag_of = [&](const char *key, std::optional<bool> &field) {
      if (value.contains(key)) {
        field = flag(value, key, false);
      }
    };
    auto integer_of = [&](const char *key, std::optional<std::int64_t> &field) {
      if (value.contains(key)) {
        field = integer(value, key, 0);
      }
    };
    auto string_of = [&](const char *key, std::optional<std::string> &field) {
      if (auto it = value.find(key); it != value.end() && it->is_string()) {
        field = it->get<std::string>();
      }
    };
    flag_of("performance-mode", options.performance_mode);
    integer_of("flow-scale", options.flow_scale);
    integer_of("resolution-scale", options.resolution_scale);
    string_of("scaling-type", options.scaling_type);
    integer_of("sharpening", options.sharpening);
    string_of("anime4k-size", options.anime4k_size);
    flag_of("anime4k-vrs", options.anime4k_vrs);
  }

  void migrate_if_needed(json &doc) {
    if (doc.is_object() && doc.contains("version") && detail::version_above_one(doc["version"])) {
      return;
    }
    migrate_apps_v1_to_v2(doc);
    std::string path;
    {
      std::shared_lock lock {config::config_lock};
      path = config::stream.file_apps;
    }
    file_handler::write_file_atomic(path, doc.dump(4));
  }

  app_list_t parse() {
    std::string path;
    bool input_only_mode = false;
    entry_defaults_t defaults;
    {
      std::shared_lock lock {config::config_lock};
      path = config::stream.file_apps;
      input_only_mode = config::input.enable_input_only_mode;
      defaults.global_prep_cmd = config::marrowby.global_prep_cmd;
      defaults.global_state_cmd = config::marrowby.global_state_cmd;
      defaults.legacy_auto_detect = config::lossless_scaling.lossless_scaling_legacy_auto_detect;
    }

    auto aliases = load_app_id_aliases();
    std::set<std::string> seen_uuids;
    bool aliases_changed = false;
    int failures = 0;

    app_list_t list;
    std::set<std::string> given_ids;
    bool reconcile = false;
    bool fallback = false;

    // The document with its missing uuids filled in, when writing it back
    // failed: read from memory instead of the unchanged file.
    std::optional<json> mended;
    for (int attempt = 0; attempt < 3; ++attempt) {
      list.apps.clear();
      list.env = base_environment();
      given_ids.clear();

      json doc;
      try {
        if (mended) {
          doc = std::move(*mended);
          mended.reset();
        } else {
          doc = json::parse(file_handler::read_file(path));
          migrate_if_needed(doc);
        }
      } catch (const std::exception &) {
        QM_LOG(warning) << "Couldn't read apps.json properly! Apps will not be loaded.";
        fallback = failures > 0;
        break;
      }
      if (!doc.is_object() || !doc.contains("apps") || !doc["apps"].is_array()) {
        QM_LOG(warning) << "No apps were defined in apps.json!!!";
        fallback = failures > 0;
        break;
      }

      bool needs_uuids = false;
      try {
        if (auto env = doc.find("env"); env != doc.end() && env->is_object()) {
          for (const auto &[name, value] : env->items()) {
            if (name.empty() || name.find('=') != std::string::npos) {
              QM_LOG(warning) << "Skipping invalid environment variable name [" << name << "]";
              continue;
            }
            auto expanded = expand_env(value.get<std::string>(), list.env);
            boost_process_shim::env_at(list.env, name).value = std::move(expanded);
          }
        }
        std::size_t index = 0;
        for (const auto &entry : doc["apps"]) {
          if (lacks_uuid(entry)) {
            needs_uuids = true;
            break;
          }
          // One bad entry costs only itself: the others load and the file
          // stays as the user wrote it.
          try {
            auto app = read_entry(entry, index, list.env, defaults);
            auto name = app.name;
            assign_app_identity(app, name, static_cast<std::int64_t>(index), given_ids, aliases, seen_uuids, aliases_changed);
            list.apps.push_back(std::move(app));
          } catch (const std::exception &e) {
            QM_LOG(error) << "Error happened during app loading: " << describe_entry(entry, index) << ": " << e.what();
            QM_LOG(warning) << "Skipping " << describe_entry(entry, index) << " of apps.json; the other apps are loaded.";
            // Its id history stays in the state file for when it is mended.
            if (auto uuid = entry.find("uuid"); uuid != entry.end() && uuid->is_string()) {
              seen_uuids.insert(uuid->get<std::string>());
            }
          }
          ++index;
        }
        if (!needs_uuids) {
          reconcile = true;
          break;
        }
        throw std::out_of_range {"an entry has no \"uuid\""};
      } catch (const std::exception &e) {
        QM_LOG(error) << "Error happened during app loading: " << e.what();
        if (++failures == 3) {
          QM_LOG(warning) << "Couldn't parse/migrate apps.json properly! Apps will not be loaded.";
          fallback = true;
          break;
        }
        if (!needs_uuids) {
          // Nothing in the file needs mending; it is read once more.
          continue;
        }
        // Only the missing uuids are filled in: the entries' values stay as
        // they are (the version 1 rules would rewrite a valid list).
        QM_LOG(warning) << "App format is still invalid! Trying to re-migrate the app list...";
        for (auto &entry : doc["apps"]) {
          if (lacks_uuid(entry)) {
            entry["uuid"] = uuid::uuid_t::generate().to_string();
            entry.erase("launching");
          }
        }
        if (file_handler::write_file_atomic(path, doc.dump(4)) != 0) {
          mended = std::move(doc);
        }
      }
    }

    if (fallback) {
      QM_LOG(warning) << "No applications configured, adding fallback Desktop entry.";
      list.apps.clear();
      given_ids.clear();
      reconcile = false;
      append_builtin(fallback_entry, list.apps, given_ids, list.env);
    }
    if (input_only_mode) {
      append_builtin(remote_input_entry, list.apps, given_ids, list.env);
      input_only_app_id = detail::id_number(list.apps.back().id);
    }
    append_builtin(terminate_entry, list.apps, given_ids, list.env);
    terminate_app_id = detail::id_number(list.apps.back().id);
    if (reconcile) {
      reconcile_app_identities(list.apps, aliases, seen_uuids, aliases_changed);
      if (aliases_changed) {
        statefile::save_app_id_aliases(aliases);
      }
    }
    return list;
  }

}  // namespace proc
