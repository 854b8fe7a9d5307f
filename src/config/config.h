// Applying a configuration: an option map (file text plus command-line and
// runtime overrides) is turned into the nine configuration records through
// the option table. Table of contents of the configuration folder's apply
// side; the records themselves are in config/records/config.h.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_file.h"
#include "config/option_parsers.h"
#include "config/records/config.h"
#include "config/word_tables.h"

namespace http {

  // How far the web console may be reached; set from `origin_web_ui_allowed`
  // by every application of the configuration.
  extern std::atomic<net::origin_scope_e> origin_web_ui_scope;

}  // namespace http

namespace config {

  // The `name=value` pairs of the command line, kept for every reload.
  extern vars_t command_line_overrides;

  // Where the packaged application list is copied from when the configured
  // one does not exist.
  extern std::string packaged_apps_path;

  // Names of the gamepad types, in the order of the input platform's list of
  // supported gamepads; the first is the default of `gamepad`.
  inline constexpr std::string_view gamepad_names[] {"auto", "xone", "ds4", "ds5", "switch"};

  // Puts the machine-dependent defaults (configuration folder, host name,
  // default log level) into the records and saves the default copies; runs
  // once per process. Every application calls it; `main` calls it first so
  // that the configuration folder is settled before anything else.
  void init_defaults();

  // The default minimum log level for a version text: 1 (debug) for a
  // pre-release other than "stable", else 2 (info).
  int default_min_log_level(std::string_view version);

  // Toggles the flag bits of the letters "0", "1", "2", "p" in `word`; an
  // unknown letter logs a warning and makes the result -1 (the other letters
  // still apply). Used for the `flags` option.
  int apply_flags(const char *letters, flags_t &word);

  // The command-line form: toggles command_line_flags (which outlasts every
  // reset) and the live flag word.
  int apply_flags(const char *letters);

  // Where an application takes place with respect to config_lock.
  enum class lock_e {
    take,  // apply_config holds config_lock exclusively while it runs
    held,  // the caller already holds config_lock exclusively
  };

  // Parses `vars` into a scratch copy of the records, starting from the
  // defaults, and installs it as the live records only when the whole
  // application succeeded; then reports unrecognised names. Consumes the
  // options it recognises. On failure (a file-system error, a malformed JSON
  // value) the previous configuration (and the record of applied options)
  // stays in force, one error line is logged ("Failed to apply config: " +
  // reason) and false is returned. The caller must not hold config_lock
  // shared.
  bool apply_config(vars_t &vars, lock_e lock = lock_e::take);

  // Effects of an application beyond the records; carried out only when the
  // application is installed.
  struct apply_effects_t {
    // The web-console reach to publish (from `origin_web_ui_allowed`).
    std::optional<net::origin_scope_e> origin_web_ui_scope;
    // The options of the game-library catalogs, taken out of the map.
    vars_t steam_options;
    vars_t lutris_options;
  };

  // The option table itself: resets `records` to the defaults and applies
  // `vars` onto it. Throws what the readers throw; `records` is then
  // half-applied and must be dropped.
  void apply_config_to(records_t &records, vars_t &vars, apply_effects_t &effects);

  // What the option table would not take of `vars` as start-up reads them,
  // found without changing anything (no records, files, log of the options
  // or applied-option record): what the console refuses to save. A problem
  // without a name is a failure of the whole application.
  std::vector<value_problem_t> check_option_values(vars_t vars);

  // The records start-up would make of `vars` on the defaults, found the
  // same way (nothing else changes); empty when the option table throws.
  // Two texts the host takes alike (an unset option and its default, a
  // relative path and the absolute one it names) give the same records.
  std::optional<records_t> records_of(vars_t vars);

  // Writes "Warning: Unrecognized configurable option [name]" to standard
  // output for each name left in `vars`, when `min_log_level` <= 3.
  void report_unrecognized(const vars_t &vars, int min_log_level);

  // Hand-off of the game-library catalog options, installed by `main` once the
  // catalogs exist. Each consumer takes its options out of the map.
  using option_consumer_t = std::function<void(vars_t &)>;
  void set_catalog_option_consumers(option_consumer_t steam, option_consumer_t lutris);

  // Names of the program's private virtual display connectors, provided by the
  // display code; used when neither `virtual_display_mode` nor
  // `virtual_display_outputs` is given. Without a provider the host is taken
  // to have none.
  using connector_lister_t = std::function<std::vector<std::string>()>;
  void set_private_connector_lister(connector_lister_t lister);

}  // namespace config
