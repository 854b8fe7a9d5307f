// Applying a configuration: defaults, the option table's order, and the
// all-or-nothing installation of the result.
#include "config/config.h"

#include <unistd.h>

#include <cctype>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "config/detail/option_table.h"
#include "config/option_parsers.h"
#include "foundation/log_file.h"
#include "foundation/logging.h"
#include "foundation/statefile.h"
#include "quillmere_version.h"

namespace http {
  std::atomic<net::origin_scope_e> origin_web_ui_scope {net::origin_scope_e::lan};
}  // namespace http

namespace config {

  vars_t command_line_overrides;
  std::string packaged_apps_path = "/usr/share/quillmere/apps.json";

  namespace {

    // Hooks installed by `main`; guarded by hooks_mutex, copied out to call.
    std::mutex hooks_mutex;
    option_consumer_t steam_consumer;
    option_consumer_t lutris_consumer;
    connector_lister_t connector_lister;

    std::string host_name() {
      char buf[256] {};
      if (gethostname(buf, sizeof(buf) - 1) != 0) {
        return {};
      }
      return buf;
    }

    // Carries out what an installed application changes outside the records.
    void publish_effects(apply_effects_t &effects) {
      if (effects.origin_web_ui_scope) {
        http::origin_web_ui_scope.store(*effects.origin_web_ui_scope);
      }
      option_consumer_t steam, lutris;
      {
        std::lock_guard lock {hooks_mutex};
        steam = steam_consumer;
        lutris = lutris_consumer;
      }
      if (steam) {
        steam(effects.steam_options);
      }
      if (lutris) {
        lutris(effects.lutris_options);
      }
    }

  }  // namespace

  namespace detail {
    connector_lister_t private_connector_lister() {
      std::lock_guard lock {hooks_mutex};
      return connector_lister;
    }
  }  // namespace detail

  int default_min_log_level(std::string_view version) {
    // A pre-release identifier follows "-" and ends at "+" (build metadata).
    auto dash = version.find('-');
    if (dash == std::string_view::npos) {
      return 2;
    }
    auto id = version.substr(dash + 1);
    id = id.substr(0, id.find('+'));
    if (id.empty()) {
      return 2;
    }
    std::string lowered;
    for (char c : id) {
      lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return lowered == "stable" ? 2 : 1;
  }

  void init_defaults() {
    if (defaults_installed()) {
      return;
    }
    computed_defaults_t d;
    d.config_dir = platf::application_data_dir().string();
    d.host_name = host_name();
    d.first_gamepad = std::string {gamepad_names[0]};
    d.min_log_level = default_min_log_level(QUILLMERE_VERSION);
    install_defaults(d);
  }

  int apply_flags(const char *letters, flags_t &word) {
    int result = 0;
    for (const char *p = letters; p && *p; ++p) {
      switch (*p) {
        case '0':
          word.flip(flag::read_pin_from_stdin);
          break;
        case '1':
          word.flip(flag::ephemeral_state);
          break;
        case '2':
          word.flip(flag::replace_video_headers);
          break;
        case 'p':
          word.flip(flag::upnp);
          break;
        default:
          QM_LOG(warning) << "config: Unrecognized flag: [" << *p << "]";
          result = -1;
          break;
      }
    }
    return result;
  }

  // Start-up only: runs before other threads read the records.
  int apply_flags(const char *letters) {
    flags_t toggled;
    const int result = apply_flags(letters, toggled);
    command_line_flags ^= toggled;
    marrowby.flags ^= toggled;
    return result;
  }

  namespace {

    // The folders of the file options and the packaged application list.
    // Done once every option has been read: an application that fails
    // leaves the disk as it was.
    void prepare_files(const records_t &r, const std::string &default_apps) {
      for (const std::string *path : {&r.nvhttp.pkey, &r.nvhttp.cert, &r.marrowby.log_path, &r.nvhttp.file_state,
                                      &r.nvhttp.kestrabel_file_state, &r.marrowby.credentials_file, &r.stream.file_apps}) {
        const auto parent = std::filesystem::path {*path}.parent_path();
        if (!parent.empty() && !std::filesystem::exists(parent)) {
          std::filesystem::create_directories(parent);
        }
      }
      // One warning for a missing packaged list is enough.
      detail::copy_packaged_apps(default_apps, false);
      detail::copy_packaged_apps(r.stream.file_apps, true, r.stream.file_apps != default_apps);
    }

  }  // namespace

  void apply_config_to(records_t &r, vars_t &vars, apply_effects_t &effects) {
    reset_to_defaults(r);
    const std::string default_apps = r.stream.file_apps;
    detail::migrate_split_encode_name(vars);
    log_config_vars(vars, true);
    detail::drop_removed_options(vars);
    detail::migrate_double_refreshrate(vars);
    detail::apply_video_options(r, vars);
    detail::apply_frame_limiter_options(r, vars);
    detail::apply_general_options(r, vars, effects);
    detail::take_catalog_options(vars, effects);
    detail::apply_session_options(r, vars);
    detail::discard_options(vars);
    if (!checking_values()) {
      prepare_files(r, default_apps);
    }
  }

  std::vector<value_problem_t> check_option_values(vars_t vars) {
    value_check_t check;
    for (const auto &[name, value] : vars) {
      // The encoders' words are checked by their reader.
      const auto words = option_words(name);
      if (value.empty() || words.empty() || name == "sw_preset" || name == "sw_tune") {
        continue;
      }
      const std::string text = name.starts_with("mangohud_") ? detail::normalize_word(value) : value;
      if (std::find(words.begin(), words.end(), std::string_view {text}) == words.end()) {
        refuse_value(name, "must be one of " + join_words(words));
      }
    }
    // The defaults are installed by the first application (main's, at
    // start): installing them here would change the live records unlocked.
    if (!defaults_installed()) {
      return std::move(check.problems);
    }
    try {
      records_t scratch;
      apply_effects_t effects;
      apply_config_to(scratch, vars, effects);
    } catch (const std::exception &e) {
      refuse_value("", e.what());
    }
    return std::move(check.problems);
  }

  std::optional<records_t> records_of(vars_t vars) {
    value_check_t check;
    try {
      records_t records;
      apply_effects_t effects;
      apply_config_to(records, vars, effects);
      return records;
    } catch (const std::exception &) {
      return std::nullopt;
    }
  }

  void report_unrecognized(const vars_t &vars, int min_log_level) {
    if (min_log_level > 3 || vars.empty()) {
      return;
    }
    // The log sink writes to standard output from its own thread: let it
    // finish this application's lines first so that lines do not mix.
    logging::flush();
    for (const auto &[name, value] : vars) {
      std::printf("Warning: Unrecognized configurable option [%s]\n", name.c_str());
    }
    std::fflush(stdout);
  }

  bool apply_config(vars_t &vars, lock_e lock) {
    // Applications are serialised by config_lock, which also guards
    // applied_options while they run.
    std::unique_lock<std::shared_mutex> exclusive {config_lock, std::defer_lock};
    if (lock == lock_e::take) {
      exclusive.lock();
    }

    // The record of applied options is put back as well when the
    // application fails, so that nothing of it stays behind.
    const vars_t applied_before = applied_options;
    refused_path_options.clear();
    records_t scratch;
    apply_effects_t effects;
    try {
      init_defaults();
      scratch = copy_records();
      apply_config_to(scratch, vars, effects);
    } catch (const std::exception &e) {
      applied_options = applied_before;
      QM_LOG(error) << "Failed to apply config: " << e.what();
      return false;
    }

    // New state paths are switched under the state lock, so that no write
    // begun with the old ones lands after the switch.
    const bool state_paths_change = scratch.nvhttp.file_state != nvhttp.file_state ||
                                    scratch.nvhttp.kestrabel_file_state != nvhttp.kestrabel_file_state ||
                                    scratch.marrowby.credentials_file != marrowby.credentials_file;
    std::unique_lock<std::mutex> state {statefile::state_mutex, std::defer_lock};
    if (state_paths_change) {
      state.lock();
    }
    install_records(std::move(scratch));
    if (state_paths_change) {
      statefile::note_state_paths_changed();
      state.unlock();
    }
    publish_effects(effects);
    report_unrecognized(vars, marrowby.min_log_level);
    return true;
  }

  void set_catalog_option_consumers(option_consumer_t steam, option_consumer_t lutris) {
    std::lock_guard lock {hooks_mutex};
    steam_consumer = std::move(steam);
    lutris_consumer = std::move(lutris);
  }

  void set_private_connector_lister(connector_lister_t lister) {
    std::lock_guard lock {hooks_mutex};
    connector_lister = std::move(lister);
  }

}  // namespace config
