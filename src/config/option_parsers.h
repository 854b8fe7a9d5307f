// Typed readers that take one option out of the variable map and store its
// converted value; the option log with redaction; removed-option warnings.
//
// Every reader that finds its option removes it from the map, whatever it
// then does with the value, so the names left over are the unrecognised ones.
// No reader clamps: range checks belong to the caller.
#pragma once

#include "config/config_file.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace config {

  // Copy of every option taken from the file or the command line, for `main`
  // to log once logging runs. Written only while a configuration is applied.
  extern vars_t applied_options;

  // The options an application refused (paths, malformed JSON, unknown
  // encoder words; one line each, why and what was kept), for `main` to log
  // once logging runs; guarded like applied_options.
  extern std::vector<std::string> refused_path_options;

  // A value an option would not take as it stands, and why ("must be ...").
  struct value_problem_t {
    std::string name;
    std::string reason;
  };

  // While one lives on a thread, the readers on that thread record each value
  // they do not take (besides what they do with it), and the steps that
  // change state beyond the records they are given (the applied-option
  // record, the refused-path list) leave it alone: the console checks a
  // write through the option table this way before it saves.
  class value_check_t {
  public:
    value_check_t();
    ~value_check_t();
    value_check_t(const value_check_t &) = delete;
    value_check_t &operator=(const value_check_t &) = delete;

    std::vector<value_problem_t> problems;

  private:
    value_check_t *outer_;
  };

  // True while a value_check_t lives on this thread.
  bool checking_values() noexcept;

  // Records the problem with the check on this thread; nothing outside one.
  void refuse_value(const std::string &name, std::string reason);

  // An option value that is not used: recorded with the check on this
  // thread, else one error line ("Option <name> is not used: it <reason>;
  // keeping <kept>") logged and kept in refused_path_options for `main`.
  void refuse_option(const std::string &name, const std::string &reason, const std::string &kept);

  // "a, b, c".
  std::string join_words(const std::vector<std::string_view> &words);

  // true for "true", "yes", "enable", "enabled", "on", or a text holding the
  // character '1'; false otherwise. Case-sensitive, untrimmed.
  bool parse_bool(std::string_view text);

  // Integer text of an option: optional surrounding line space, optional
  // double quotes around it, then a decimal number with an optional sign or
  // "0x" and hexadecimal digits. Empty text gives 0. Text that is not a
  // number, or does not fit 32 bits, gives nothing.
  std::optional<std::int32_t> parse_int(std::string_view text);

  // Takes the option out of the map; empty when it is absent.
  std::optional<std::string> take_option(vars_t &vars, const std::string &name);

  void read_string_option(vars_t &vars, const std::string &name, std::string &out);

  // out = value when it equals one of `allowed` exactly; otherwise unchanged.
  void read_choice_option(vars_t &vars, const std::string &name, std::string &out, const std::vector<std::string_view> &allowed);

  // Replaces `path` by a non-empty value and makes it absolute under the
  // configuration folder. Runs whether or not the option is present. The
  // parent folder is made once the whole application has succeeded.
  void read_path_option(vars_t &vars, const std::string &name, std::string &path);

  // Text that is not an integer (or overflows) keeps `out` and logs a warning.
  void read_int_option(vars_t &vars, const std::string &name, std::int32_t &out);

  // An empty value leaves `out` unchanged.
  void read_bool_option(vars_t &vars, const std::string &name, bool &out);

  // The number at the start of the value (C strtod); unchanged when none.
  void read_double_option(vars_t &vars, const std::string &name, double &out);

  // "[a, b, [c, d]]" or "a, b" -> items; a non-empty value replaces the list.
  void read_string_list(vars_t &vars, const std::string &name, std::vector<std::string> &list);

  // Pairs of key codes added to `keybindings` (the key-binding map of
  // config::input); a key already bound keeps its target.
  void read_int_pairs(vars_t &vars, const std::string &name, std::unordered_map<int, int> &keybindings);

  // Frame limit "0".."1000" with up to three decimals, stored in thousandths
  // of a frame per second into `fps_limit` (frame_limiter_fps_limit).
  void read_fps_limit(vars_t &vars, const std::string &name, int &fps_limit);

  // Reads the option as text and, when non-empty, stores mapper(text) whole
  // (an empty optional result makes the field automatic).
  template <class T, class Mapper>
  void read_mapped_option(vars_t &vars, const std::string &name, T &out, Mapper &&mapper) {
    std::string text;
    read_string_option(vars, name, text);
    if (!text.empty()) {
      out = std::forward<Mapper>(mapper)(text);
    }
  }

  // One "config: 'name' = value" info line per entry (csrf_allowed_origins
  // redacted); with `store`, also copies each entry into applied_options.
  void log_config_vars(const vars_t &vars, bool store);

  // Warns about an option that no longer exists and drops it from `vars`
  // and applied_options.
  void warn_removed_option(vars_t &vars, const std::string &name);

}  // namespace config
