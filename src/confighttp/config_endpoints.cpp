// The console's configuration endpoints.
#include "confighttp/config_endpoints.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/config_file.h"
#include "config/hot_reload.h"
#include "config/path_options.h"
#include "config/records/config.h"
#include "confighttp/auth.h"
#include "confighttp/detail/entry_checks.h"
#include "confighttp/json_fields.h"
#include "confighttp/saved_paths.h"
#include "confighttp/webrtc_stream.h"
#include "foundation/crypto.h"
#include "foundation/file_handler.h"
#include "foundation/logging.h"
#include "integration/host_stats.h"
#include "platform/linux/capture/kms.h"
#include "platform/linux/display/display_backend.h"
#include "quillmere_version.h"
#include "rtsp/rtsp.h"
#include "video/video.h"

namespace confighttp {

  namespace {

    using json = nlohmann::json;

    constexpr std::array<std::string_view, 3> live_safe_prefixes {"playnite_", "steam_", "realtime_stats_"};
    constexpr std::array<std::string_view, 8> live_safe_names {
      "rtx_hdr", "rtx_hdr_contrast", "rtx_hdr_saturation", "rtx_hdr_middle_gray", "rtx_hdr_sdr_brightness",
      "rtx_hdr_peak_brightness", "session_history_ttl_days", "session_history_db_size_limit_mb",
    };

    // The host reads about two hundred options and the settings page sends
    // them all; far more is no configuration, and its checks would hold the
    // server thread for seconds.
    constexpr std::size_t max_config_body_bytes = 1u << 20;
    constexpr std::size_t max_config_options = 1024;

    std::string config_file_path() {
      std::shared_lock lock {config::config_lock};
      return config::marrowby.config_file;
    }

    // A name or value that would let one member write a second option line
    // (and so slip past the restart and live-safe decision) is refused.
    void check_option_name(const std::string &name) {
      for (const unsigned char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!allowed) {
          throw std::invalid_argument("Invalid configuration option name: " + escape_for_log(name));
        }
      }
    }

    // A value the file would read back differently (another option's lines
    // swallowed, a comment or blanks cut off) is refused, not written.
    void check_option_value(const std::string &name, const std::string &value) {
      if (const auto problem = config::value_syntax_problem(value); !problem.empty()) {
        throw std::invalid_argument("Option '" + name + "': the value " + problem);
      }
    }

    bool null_or_empty(const json &value) {
      return value.is_null() || (value.is_string() && value.get_ref<const std::string &>().empty());
    }

    bool stream_or_preview_running() {
      rtsp_stream::stop_sessions(false, false);
      return rtsp_stream::session_count() > 0 || webrtc_stream::has_active_sessions();
    }

    // Decides once the file is written: an option that waits for a restart
    // counts only when the next start would take another value than the
    // running host did.
    void apply_and_answer(const response_ptr &response, const std::string &text, const changed_keys_t &keys, const char *handler,
                          const json &kept) {
      config::vars_t command_line;
      config::taken_options_t taken;
      {
        std::shared_lock lock {config::config_lock};
        command_line = config::command_line_overrides;
        taken = config::taken_options;
      }
      const auto pending = restart_pending_options(config::parse_config_text(text), command_line, taken);
      const auto outcome = decide_saved_apply(keys, pending, stream_or_preview_running);
      if (outcome == apply_outcome_e::deferred) {
        config::hot_apply_pending.store(true);
      } else if (outcome == apply_outcome_e::applied_now && !config::try_apply_config_now()) {
        QM_LOG(error) << handler << ": the configuration was saved but could not be applied";
        json_error(response, 500, "The configuration was saved but could not be applied; the previous one stays in force (the log says why)");
        return;
      }
      json answer {{"status", true},
                   {"appliedNow", outcome == apply_outcome_e::applied_now},
                   {"deferred", outcome == apply_outcome_e::deferred},
                   {"restartRequired", outcome == apply_outcome_e::restart_required},
                   {"inForce", outcome == apply_outcome_e::in_force}};
      if (!kept.empty()) {
        std::string names;
        for (const auto &[name, value] : kept.items()) {
          names += (names.empty() ? "" : ", ") + name;
        }
        answer["keptOptions"] = kept;
        answer["note"] = "Left out of the saved file, these options keep their saved paths: " + names +
                         ". Send an option empty to use its default path.";
      }
      send_json(response, answer);
    }

    // The files the host keeps (as the saved text names them, else as in
    // force): a log path must name none of them.
    std::vector<std::filesystem::path> host_files(const config::vars_t &vars) {
      std::vector<std::filesystem::path> files;
      std::shared_lock lock {config::config_lock};
      const std::pair<const char *, const std::string *> kept[] {
        {"cert", &config::nvhttp.cert}, {"pkey", &config::nvhttp.pkey}, {"file_state", &config::nvhttp.file_state},
        {"kestrabel_file_state", &config::nvhttp.kestrabel_file_state}, {"credentials_file", &config::marrowby.credentials_file},
        {"file_apps", &config::stream.file_apps},
      };
      for (const auto &[name, current] : kept) {
        const auto given = vars.find(name);
        std::filesystem::path path {given != vars.end() && !given->second.empty() ? given->second : *current};
        files.push_back(path.has_root_directory() ? path : platf::application_data_dir() / path);
      }
      files.emplace_back(config::marrowby.config_file);
      return files;
    }

    std::string log_path_clash(const std::filesystem::path &log, const config::vars_t &vars) {
      std::error_code ec;
      const auto wanted = std::filesystem::weakly_canonical(log, ec);
      for (const auto &file : host_files(vars)) {
        std::error_code file_ec;
        if (std::filesystem::weakly_canonical(file, file_ec) == wanted || std::filesystem::equivalent(file, log, file_ec)) {
          return "names " + file.string() + ", a file the host keeps";
        }
      }
      return {};
    }

    // Options naming a file of certificates the host only reads, where an
    // empty value means the system's: a path must name such a file, since
    // the check or download that reads it fails without a word otherwise.
    constexpr std::array<std::string_view, 3> certificate_file_options {"update_ca_file", "cover_ca_file", "steam_store_ca_file"};

    std::string certificate_file_problem(const std::string &path) {
      std::error_code ec;
      const auto status = std::filesystem::status(path, ec);
      if (!std::filesystem::exists(status)) {
        return "names no file";
      }
      const std::string wanted = "must name a file of PEM certificates";
      if (!std::filesystem::is_regular_file(status)) {
        return wanted + ", not " + (std::filesystem::is_directory(status) ? "a folder" : "a special file");
      }
      const auto head = file_handler::read_regular_file_head(path, 64u << 10);
      if (!head) {
        return wanted + " the host may read";
      }
      return head->find("-----BEGIN CERTIFICATE-----") == std::string::npos ? wanted : std::string {};
    }

    // The first changed option naming a file the host cannot use for it,
    // or whose value start-up would not take as it stands, as the refusal's
    // text; empty when there is none.
    std::string option_refusal(const std::string &text, const changed_keys_t &keys) {
      const auto vars = config::parse_config_text(text);
      for (const auto &[name, value] : vars) {
        const bool certificates = std::find(certificate_file_options.begin(), certificate_file_options.end(), name) != certificate_file_options.end();
        if (certificates && keys.contains(name) && !value.empty()) {
          if (const auto problem = certificate_file_problem(value); !problem.empty()) {
            return "Option '" + name + "': " + value + " " + problem + "; leave it empty to use the system's certificates";
          }
        }
      }
      for (const auto &[name, value] : vars) {
        if (!keys.contains(name) || !config::is_checked_path_option(name) || value.empty()) {
          continue;
        }
        std::filesystem::path path {value};
        if (!path.has_root_directory()) {
          path = platf::application_data_dir() / path;
        }
        auto problem = config::path_option_problem(name, path.string(), config::path_check_e::content);
        if (problem.empty() && name == "log_path") {
          problem = log_path_clash(path, vars);
        }
        if (!problem.empty()) {
          return "Option '" + name + "': " + path.string() + " " + problem;
        }
      }
      // Only the changed options: an older bad value elsewhere in the file
      // keeps its default at start-up and does not block this save.
      config::vars_t changed;
      for (const auto &[name, value] : vars) {
        if (keys.contains(name)) {
          changed.emplace(name, value);
        }
      }
      for (const auto &problem : config::check_option_values(std::move(changed))) {
        if (problem.name.empty()) {
          return "The configuration could not be read: " + problem.reason;
        }
        if (keys.contains(problem.name)) {
          return "Option '" + problem.name + "': the value " + problem.reason;
        }
      }
      return {};
    }

    // The shell of a save and a patch: entry checks, the body turned into
    // the new file text by `build` (nothing: it answered a refusal; it may
    // name options it kept from the stored file), then the write and the
    // apply decision. A standard exception is the handler's 400.
    template<class Build>
    void write_configuration(const response_ptr &response, const request_ptr &request, const char *handler, Build &&build) {
      if (!detail::json_request_admitted(response, request)) {
        return;
      }
      if (request->body.size() > max_config_body_bytes) {
        bad_request(response, "The configuration is larger than 1 MiB");
        return;
      }
      std::optional<std::string> text;
      changed_keys_t keys;
      json kept = json::object();
      try {
        auto body = json::parse(request->body);
        if (body.is_object() && body.size() > max_config_options) {
          bad_request(response, "The configuration names more than " + std::to_string(max_config_options) + " options");
          return;
        }
        text = build(std::move(body), keys, kept);
      } catch (const std::exception &e) {
        QM_LOG(warning) << handler << ": " << e.what();
        bad_request(response, e.what());
        return;
      }
      if (text) {
        if (const auto refusal = option_refusal(*text, keys); !refusal.empty()) {
          bad_request(response, refusal);
          return;
        }
        // Written together with the state files' move, which may hold the
        // configuration lock: the file's path is taken first.
        const auto file = config_file_path();
        const auto saved = carry_saved_paths(config::parse_config_text(*text), keys, [&] {
          return file_handler::write_file_atomic(file, *text) == 0;
        });
        if (saved.outcome == saved_paths_e::refused) {
          bad_request(response, saved.refusal);
          return;
        }
        if (saved.outcome == saved_paths_e::not_written) {
          // Nothing is applied.
          QM_LOG(error) << handler << ": the configuration file could not be written";
          json_error(response, 500, "Failed to write the configuration file");
          return;
        }
        apply_and_answer(response, *text, keys, handler, kept);
      }
    }

    // An option read only at start, and its value in the records the
    // option table makes, where two texts the host takes alike agree.
    struct restart_bound_option_t {
      const char *name;
      std::string (*value)(const config::records_t &);
    };

    std::string flag_text(bool on) {
      return on ? "1" : "0";
    }

    constexpr restart_bound_option_t restart_bound_options[] {
      {"port", [](const config::records_t &r) { return std::to_string(r.marrowby.port); }},
      {"address_family", [](const config::records_t &r) { return r.marrowby.address_family; }},
      {"bind_address", [](const config::records_t &r) { return r.marrowby.bind_address; }},
      {"upnp", [](const config::records_t &r) { return flag_text(r.marrowby.flags[config::flag::upnp]); }},
      {"pkey", [](const config::records_t &r) { return r.nvhttp.pkey; }},
      {"cert", [](const config::records_t &r) { return r.nvhttp.cert; }},
      {"log_path", [](const config::records_t &r) { return r.marrowby.log_path; }},
      {"enable_discovery", [](const config::records_t &r) { return flag_text(r.marrowby.enable_discovery); }},
      {"system_tray", [](const config::records_t &r) { return flag_text(r.marrowby.system_tray); }},
      {"flags", [](const config::records_t &r) { return r.marrowby.flags.to_string(); }},
      {"update_check_interval", [](const config::records_t &r) { return std::to_string(r.marrowby.update_check_interval); }},
    };

    // This run of the program: a restart (which keeps the process id) gives
    // another, so a page can tell that the host it asks came back.
    const std::string &host_instance() {
      static const std::string instance = uuid::uuid_t::generate().to_string();
      return instance;
    }

    std::string session_role() {
      const char *role = std::getenv("QUILLMERE_SESSION_ROLE");
      const std::string_view text = role ? role : "";
      return text == "desktop" || text == "greeter" ? std::string {text} : "unknown";
    }

  }  // namespace

  bool changes_are_live_safe(const changed_keys_t &keys) {
    if (keys.empty()) {
      return false;
    }
    for (const auto &key : keys) {
      bool safe = false;
      for (const auto prefix : live_safe_prefixes) {
        safe = safe || std::string_view {key}.starts_with(prefix);
      }
      for (const auto name : live_safe_names) {
        safe = safe || key == name;
      }
      if (!safe) {
        return false;
      }
    }
    return true;
  }

  bool is_restart_bound(std::string_view name) {
    return std::any_of(std::begin(restart_bound_options), std::end(restart_bound_options), [&](const auto &option) {
      return name == option.name;
    });
  }

  std::vector<std::string_view> restart_bound_option_names() {
    std::vector<std::string_view> names;
    for (const auto &option : restart_bound_options) {
      names.emplace_back(option.name);
    }
    return names;
  }

  bool is_put_in_force_by_save(std::string_view name) {
    return name == "file_state" || name == "kestrabel_file_state" || name == "credentials_file";
  }

  json running_config_answer(const config::vars_t &saved, const config::vars_t &command_line, const config::taken_options_t &taken) {
    std::set<std::string> names;
    for (const auto *vars : {&saved, &taken.last_applied, &taken.at_start}) {
      for (const auto &[name, value] : *vars) {
        names.insert(name);
      }
    }
    json running = json::object();
    for (const auto &name : names) {
      const auto used = config::text_of(is_restart_bound(name) ? taken.at_start : taken.last_applied, name);
      if (used != config::text_of(saved, name)) {
        running[name] = used;
      }
    }
    const auto pending = restart_pending_options(saved, command_line, taken);
    return {{"status", true}, {"running", std::move(running)}, {"restartPending", !pending.empty()}, {"restartPendingOptions", pending}};
  }

  std::vector<std::string> restart_pending_options(const config::vars_t &saved, const config::vars_t &command_line,
                                                   const config::taken_options_t &taken) {
    // Each option alone on the defaults: what it resolves to then depends on
    // its own text only (the `upnp` option and the `flags` letters share a
    // bit).
    const auto text = [](const config::vars_t &vars, const char *name) -> std::optional<std::string> {
      const auto it = vars.find(name);
      return it == vars.end() ? std::nullopt : std::optional {it->second};
    };
    const auto resolved = [](const std::optional<std::string> &text, const restart_bound_option_t &option) -> std::optional<std::string> {
      config::vars_t alone;
      if (text) {
        alone.emplace(option.name, *text);
      }
      const auto records = config::records_of(std::move(alone));
      return records ? std::optional {option.value(*records)} : std::nullopt;
    };
    std::vector<std::string> pending;
    for (const auto &option : restart_bound_options) {
      const auto was = text(taken.at_start, option.name);
      const auto will = text(command_line.contains(option.name) ? command_line : saved, option.name);
      if (was == will) {
        continue;
      }
      // A text the option table cannot read counts as a change.
      const auto before = resolved(was, option);
      const auto after = resolved(will, option);
      if (!before || !after || *before != *after) {
        pending.push_back(option.name);
      }
    }
    return pending;
  }

  const char *virtual_display_reason(bool capable, bool driver_ready) {
    return driver_ready ? "" : (capable ? "session_or_output_unavailable" : "driver_or_outputs_unavailable");
  }

  std::string config_value_text(const json &value) {
    return value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, json::error_handler_t::strict);
  }

  json kept_file_options(const json &body, const config::vars_t &stored) {
    json kept = json::object();
    for (const auto *name : {"cert", "pkey", "file_state", "kestrabel_file_state", "credentials_file", "file_apps"}) {
      const auto value = stored.find(name);
      if (!body.contains(name) && value != stored.end() && !value->second.empty()) {
        kept[name] = value->second;
      }
    }
    return kept;
  }

  std::string config_text_for_save(const json &body, changed_keys_t &keys) {
    std::string text;
    const auto add = [&](const std::string &name, const json &value) {
      check_option_name(name);
      keys.insert(name);
      if (null_or_empty(value)) {
        return;
      }
      const auto value_text = config_value_text(value);
      check_option_value(name, value_text);
      text += name + " = " + value_text + "\n";
    };
    // An array or a single value names no options: saving it would replace
    // the whole file with options called "0", "1" or nothing.
    if (!body.is_object()) {
      throw std::invalid_argument("the configuration must be a JSON object");
    }
    for (const auto &[name, value] : body.items()) {
      add(name, value);
    }
    return text;
  }

  void apply_config_patch(config::vars_t &vars, json patch, changed_keys_t &keys) {
    if (!patch.contains("adapter_name")) {
      patch.erase("adapter_pnp_id");
    } else {
      const auto &name = patch["adapter_name"];
      const bool keep = name.is_string() && !name.get_ref<const std::string &>().empty() && patch.contains("adapter_pnp_id") &&
                        patch["adapter_pnp_id"].is_string() && !patch["adapter_pnp_id"].get_ref<const std::string &>().empty();
      if (!keep) {
        patch["adapter_pnp_id"] = nullptr;
      }
    }
    // Everything is checked before the map changes.
    for (const auto &[name, value] : patch.items()) {
      check_option_name(name);
      if (!null_or_empty(value)) {
        check_option_value(name, config_value_text(value));
      }
    }
    for (const auto &[name, value] : patch.items()) {
      keys.insert(name);
      if (null_or_empty(value)) {
        vars.erase(name);
      } else {
        vars[name] = config_value_text(value);
      }
    }
  }

  std::string config_text_of(const config::vars_t &vars) {
    std::string text;
    for (const auto &[name, value] : vars) {
      text += name + " = " + value + "\n";
    }
    return text;
  }

  void GetConfig(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    log_request(request);
    json answer {{"status", true}, {"platform", "linux"}, {"version", QUILLMERE_VERSION}};
    for (const auto &[name, value] : config::parse_config_text(file_handler::read_file(config_file_path()))) {
      answer[name] = value;
    }
    send_json(response, answer);
  }

  void GetRunningConfig(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    log_request(request);
    const auto saved = config::parse_config_text(file_handler::read_file(config_file_path()));
    config::vars_t command_line;
    config::taken_options_t taken;
    {
      std::shared_lock lock {config::config_lock};
      command_line = config::command_line_overrides;
      taken = config::taken_options;
    }
    auto answer = running_config_answer(saved, command_line, taken);
    answer["instance"] = host_instance();
    send_json(response, answer);
  }

  void SaveConfig(response_ptr response, request_ptr request) {
    write_configuration(response, request, "SaveConfig", [&](json body, changed_keys_t &keys, json &kept) -> std::optional<std::string> {
      if (!body.is_object()) {
        bad_request(response, "configuration body must be a JSON object");
        return std::nullopt;
      }
      normalize_adapter_fields(body);
      auto text = config_text_for_save(body, keys);
      kept = kept_file_options(body, config::parse_config_text(file_handler::read_file(config_file_path())));
      for (const auto &[name, value] : kept.items()) {
        text += name + " = " + value.get<std::string>() + "\n";
      }
      return text;
    });
  }

  void PatchConfig(response_ptr response, request_ptr request) {
    write_configuration(response, request, "PatchConfig", [&](json patch, changed_keys_t &keys, json &) -> std::optional<std::string> {
      if (!patch.is_object()) {
        bad_request(response, "PATCH body must be a JSON object");
        return std::nullopt;
      }
      auto vars = config::parse_config_text(file_handler::read_file(config_file_path()));
      apply_config_patch(vars, std::move(patch), keys);
      return config_text_of(vars);
    });
  }

  void GetMetadata(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    log_request(request);
    std::string configured_backend;
    int virtual_display_mode = 0;
    {
      std::shared_lock lock {config::config_lock};
      configured_backend = config::video.capture;
      virtual_display_mode = config::video.virtual_display_mode;
    }
    const bool kms_running = platf::kms::event_driven_captures_in_flight.load() != 0;
    const auto caps = platf::linux_display::active_backend().capabilities();
    bool probed = false;
    const auto record = video::ensure_encoder_capabilities(false, &probed);
    std::string state = "ready";
    if (!probed) {
      const auto cached = video::lookup_probe_cache(video::make_probe_cache_key());
      state = cached.attempt_matches && !cached.success_matches && video::last_probe_failed() ? "failed" : "unknown";
    }
    json answer {
      {"status", true},
      {"platform", "linux"},
      {"version", QUILLMERE_VERSION},
      {"commit", QUILLMERE_COMMIT},
      {"prerelease", ""},
      {"branch", QUILLMERE_VERSION},
      {"release_date", QUILLMERE_RELEASE_DATE},
      {"providers", {{"steam", true}, {"lutris", true}, {"mangohud", true}}},
      {"linux", {{"session_role", session_role()}}},
      {"capture_status",
       {{"configured_backend", configured_backend},
        {"observed_backend", kms_running ? "kms" : "unknown"},
        {"managed_event_driven", kms_running},
        {"virtual_display_configured", virtual_display_mode != 0}}},
      {"virtual_display",
       {{"capable", caps.capable},
        {"ready", caps.driver_ready},
        {"reason", virtual_display_reason(caps.capable, caps.driver_ready)},
        {"backend", caps.name},
        {"modes", {"per_client", "shared"}},
        {"layouts", {"exclusive", "extended", "extended_primary", "extended_isolated", "extended_primary_isolated"}},
        {"display_enumeration", true},
        {"dynamic_modes", true},
        {"hdr", "per_output"},
        {"scale", true},
        {"reset_persistence", true}}},
      {"encoder_status",
       {{"state", state}, {"h264", probed}, {"hevc", probed && record.hevc_mode > 1}, {"av1", probed && record.av1_mode > 1}}},
    };
    send_json(response, answer);
  }

  void GetLocale(response_ptr response, request_ptr request) {
    log_request(request);
    std::string locale;
    {
      std::shared_lock lock {config::config_lock};
      locale = config::marrowby.locale;
    }
    send_json(response, {{"status", true}, {"locale", locale}});
  }

  void GetHostInfo(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    log_request(request);
    const auto info = host_stats::host_info();
    send_json(response, {{"cpu_model", info.cpu_model},
                         {"gpu_model", info.gpu_model},
                         {"cpu_logical_cores", info.cpu_logical_cores},
                         {"ram_total_bytes", info.ram_total_bytes},
                         {"vram_total_bytes", info.vram_total_bytes},
                         {"net_interface", info.net_interface},
                         {"net_link_speed_mbps", info.net_link_speed_mbps}});
  }

}  // namespace confighttp
