// The option table in processing order, split by option group. Each step
// takes its options out of `vars` and writes the scratch records it is given.
#pragma once

#include "config/config.h"
#include "config/option_parsers.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config::detail {

  // Before the options are logged: `nvenc_force_split_encode` becomes
  // `nvenc_split_encode` (the new name wins when both are given).
  void migrate_split_encode_name(vars_t &vars);

  // After the options are logged: the removed options and the rename of
  // `double_refreshrate`.
  void drop_removed_options(vars_t &vars);
  void migrate_double_refreshrate(vars_t &vars);

  // Video, encoder and display-device options.
  void apply_video_options(records_t &r, vars_t &vars);

  // Frame limiter, RTSS and Lossless Scaling options.
  void apply_frame_limiter_options(records_t &r, vars_t &vars);

  // General, state-file, command, audio, web-console, stream, input and
  // network options up to `min_log_level`.
  void apply_general_options(records_t &r, vars_t &vars, apply_effects_t &effects);

  // The game-library catalogs' options, set aside for the catalogs.
  void take_catalog_options(vars_t &vars, apply_effects_t &effects);

  // `flags`, token lifetimes, session history and real-time statistics.
  void apply_session_options(records_t &r, vars_t &vars);

  // Names accepted and thrown away.
  void discard_options(vars_t &vars);

  // The private-connector provider installed by set_private_connector_lister
  // (empty when none is).
  connector_lister_t private_connector_lister();

  // Copies the packaged application list to `path` when no file is there;
  // with `make_writable` the owner read and write bits are added to the copy.
  void copy_packaged_apps(const std::string &path, bool make_writable, bool report_failure = true);

  // Reads an integer option into a temporary preset to `field` and stores it
  // only when it lies within [lo, hi].
  void read_int_bounded(vars_t &vars, const std::string &name, int &field, int lo, int hi);

  // An integer option of `lo` or more: its value when given and taken;
  // nothing (and the value refused, see value_check_t) otherwise.
  std::optional<std::int32_t> read_int_at_least(vars_t &vars, const std::string &name, std::int32_t lo);

  // Refuses the value of `name` (see value_check_t) as out of [lo, hi].
  void refuse_range(const std::string &name, long long lo, long long hi);

  // A word option read as text; a non-empty text is mapped by `table`.
  template <class T, class Table>
  void read_word_option(vars_t &vars, const std::string &name, T &field, Table &&table) {
    std::string text;
    read_string_option(vars, name, text);
    if (!text.empty()) {
      field = table(text);
    }
  }

  // Lower-cases with the global locale and trims white space at both ends.
  std::string normalize_word(std::string_view text);

}  // namespace config::detail
