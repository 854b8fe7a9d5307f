// Typed option readers, the option log and removed-option warnings.
#include "config/option_parsers.h"

#include "config/path_options.h"
#include "config/word_tables.h"

#include "foundation/logging.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <limits>

namespace fs = std::filesystem;

namespace config {

  vars_t applied_options;
  std::vector<std::string> refused_path_options;

  namespace {

    thread_local value_check_t *current_check = nullptr;

    // Options whose values may carry secrets or command lines: their values
    // never reach the log (applied_options keeps them in full).
    bool is_redacted(std::string_view name) {
      return name == "csrf_allowed_origins" || name == "global_prep_cmd" || name == "global_state_cmd" || name == "server_cmd";
    }

    std::string_view trim_line_space(std::string_view text) {
      while (!text.empty() && is_whitespace(text.front())) {
        text.remove_prefix(1);
      }
      while (!text.empty() && is_whitespace(text.back())) {
        text.remove_suffix(1);
      }
      return text;
    }

    int hex_digit(char c) {
      if (c >= '0' && c <= '9') {
        return c - '0';
      }
      if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
      }
      if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
      }
      return -1;
    }

    std::optional<std::int32_t> parse_hex(std::string_view digits) {
      if (digits.empty()) {
        return std::nullopt;
      }
      std::uint64_t value = 0;
      for (char c : digits) {
        int d = hex_digit(c);
        if (d < 0) {
          return std::nullopt;
        }
        value = value * 16 + static_cast<std::uint64_t>(d);
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
          return std::nullopt;
        }
      }
      return static_cast<std::int32_t>(value);
    }

    std::optional<std::int32_t> parse_decimal(std::string_view text) {
      // One optional sign, then digits only (from_chars takes the '-' itself).
      std::string_view digits = text;
      if (text.starts_with('+')) {
        text.remove_prefix(1);
        digits = text;
      } else if (text.starts_with('-')) {
        digits = text.substr(1);
      }
      if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits.front()))) {
        return std::nullopt;
      }
      std::int32_t value = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
      if (ec != std::errc {} || ptr != text.data() + text.size()) {
        return std::nullopt;
      }
      return value;
    }

    void warn_invalid_integer(const std::string &name, std::string_view text) {
      QM_LOG(warning) << "config: invalid integer value for [" << name << "]: '" << text << "', keeping the previous value";
    }

    // Digits only, value at most 1000 at every step.
    std::optional<int> parse_fps_whole(std::string_view digits) {
      if (digits.empty()) {
        return std::nullopt;
      }
      int value = 0;
      for (char c : digits) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
          return std::nullopt;
        }
        value = value * 10 + (c - '0');
        if (value > 1000) {
          return std::nullopt;
        }
      }
      return value;
    }

  }  // namespace

  value_check_t::value_check_t():
      outer_ {current_check} {
    current_check = this;
  }

  value_check_t::~value_check_t() {
    current_check = outer_;
  }

  bool checking_values() noexcept {
    return current_check != nullptr;
  }

  void refuse_value(const std::string &name, std::string reason) {
    if (current_check) {
      current_check->problems.push_back({name, std::move(reason)});
    }
  }

  void refuse_option(const std::string &name, const std::string &reason, const std::string &kept) {
    if (checking_values()) {
      refuse_value(name, reason);
      return;
    }
    auto line = "Option " + name + " is not used: it " + reason + "; keeping " + kept;
    QM_LOG(error) << line;
    refused_path_options.push_back(std::move(line));
  }

  std::string join_words(const std::vector<std::string_view> &words) {
    std::string text;
    for (const auto word : words) {
      text += (text.empty() ? "" : ", ") + std::string {word};
    }
    return text;
  }

  bool parse_bool(std::string_view text) {
    return text == "true" || text == "yes" || text == "enable" || text == "enabled" || text == "on" || text == "1";
  }

  std::optional<std::int32_t> parse_int(std::string_view text) {
    text = trim_line_space(text);
    if (text.size() > 1 && text.front() == '"') {
      if (text.back() != '"') {
        return std::nullopt;
      }
      text = text.substr(1, text.size() - 2);
    }
    if (text.empty()) {
      return 0;
    }
    if (text.starts_with("0x")) {
      return parse_hex(text.substr(2));
    }
    return parse_decimal(text);
  }

  std::optional<std::string> take_option(vars_t &vars, const std::string &name) {
    auto it = vars.find(name);
    if (it == vars.end()) {
      return std::nullopt;
    }
    std::string value = std::move(it->second);
    vars.erase(it);
    return value;
  }

  void read_string_option(vars_t &vars, const std::string &name, std::string &out) {
    if (auto value = take_option(vars, name)) {
      out = std::move(*value);
    }
  }

  void read_choice_option(vars_t &vars, const std::string &name, std::string &out, const std::vector<std::string_view> &allowed) {
    // An absent option is read as the empty text, which is taken when the
    // empty text is itself one of the choices.
    std::string text;
    read_string_option(vars, name, text);
    if (std::find(allowed.begin(), allowed.end(), std::string_view {text}) != allowed.end()) {
      out = std::move(text);
    } else if (!text.empty()) {
      refuse_value(name, "must be one of " + join_words(allowed));
    }
  }

  void read_path_option(vars_t &vars, const std::string &name, std::string &path) {
    const auto absolute = [](const std::string &text) {
      fs::path resolved {text};
      if (!resolved.has_root_directory()) {
        resolved = platf::application_data_dir() / resolved;
      }
      return resolved.string();
    };
    std::string text;
    read_string_option(vars, name, text);
    if (!text.empty()) {
      auto wanted = absolute(text);
      // A value the host cannot use must not keep it from starting: the
      // one it had stays.
      if (const auto problem = path_option_problem(name, wanted, path_check_e::kind); !problem.empty()) {
        if (checking_values()) {
          refuse_value(name, wanted + " " + problem);
          path = absolute(path);
          return;
        }
        auto line = "Option " + name + " = " + wanted + " is not used: it " + problem + "; keeping " + absolute(path);
        QM_LOG(error) << line;
        refused_path_options.push_back(std::move(line));
      } else {
        path = std::move(wanted);
        return;
      }
    }
    path = absolute(path);
  }

  void read_int_option(vars_t &vars, const std::string &name, std::int32_t &out) {
    auto value = take_option(vars, name);
    if (!value) {
      return;
    }
    if (auto number = parse_int(*value)) {
      out = *number;
    } else {
      refuse_value(name, "must be a whole number");
      warn_invalid_integer(name, *value);
    }
  }

  void read_bool_option(vars_t &vars, const std::string &name, bool &out) {
    auto value = take_option(vars, name);
    if (value && !value->empty()) {
      const auto words = option_words("bool");
      if (std::find(words.begin(), words.end(), std::string_view {*value}) == words.end()) {
        refuse_value(name, "must be true or false");
      }
      out = parse_bool(*value);
    }
  }

  void read_double_option(vars_t &vars, const std::string &name, double &out) {
    auto value = take_option(vars, name);
    if (!value) {
      return;
    }
    char *end = nullptr;
    double number = std::strtod(value->c_str(), &end);
    if (end != value->c_str()) {
      out = number;
    } else if (!value->empty()) {
      refuse_value(name, "must be a number");
    }
  }

  void read_string_list(vars_t &vars, const std::string &name, std::vector<std::string> &list) {
    auto value = take_option(vars, name);
    if (!value || value->empty()) {
      return;
    }
    list.clear();

    std::string_view text {*value};
    std::size_t pos = 0;
    if (text.front() == '[') {
      ++pos;
    }
    auto skip_space = [&] {
      while (pos < text.size() && is_whitespace(text[pos])) {
        ++pos;
      }
    };
    skip_space();

    std::size_t item_start = pos;
    while (pos < text.size()) {
      char c = text[pos];
      if (c == '[') {
        // A nested group is one item: commas inside do not split.
        int depth = 0;
        for (; pos < text.size(); ++pos) {
          if (text[pos] == '[') {
            ++depth;
          } else if (text[pos] == ']' && --depth == 0) {
            break;
          }
        }
        if (pos < text.size()) {
          ++pos;
        }
        continue;
      }
      if (c == ']') {
        break;
      }
      if (c == ',') {
        list.emplace_back(text.substr(item_start, pos - item_start));
        ++pos;
        skip_space();
        item_start = pos;
        continue;
      }
      ++pos;
    }
    if (pos > item_start) {
      list.emplace_back(text.substr(item_start, pos - item_start));
    }
  }

  void read_int_pairs(vars_t &vars, const std::string &name, std::unordered_map<int, int> &keybindings) {
    std::vector<std::string> items;
    read_string_list(vars, name, items);
    if (items.empty()) {
      return;
    }

    std::vector<int> numbers;
    numbers.reserve(items.size());
    for (const auto &item : items) {
      auto number = parse_int(item);
      if (!number) {
        refuse_value(name, "must be a list of whole numbers");
        warn_invalid_integer(name, item);
        return;
      }
      numbers.push_back(*number);
    }

    if (numbers.size() % 2 != 0) {
      refuse_value(name, "must hold pairs of key codes");
      QM_LOG(warning) << "config: expected " << name << " to have a multiple of two elements --> not " << numbers.size();
      return;
    }
    for (std::size_t i = 0; i < numbers.size(); i += 2) {
      keybindings.try_emplace(numbers[i], numbers[i + 1]);
    }
  }

  void read_fps_limit(vars_t &vars, const std::string &name, int &fps_limit) {
    auto value = take_option(vars, name);
    if (!value) {
      return;
    }
    std::string_view text {*value};
    auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && is_space(text.front())) {
      text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
      text.remove_suffix(1);
    }
    if (text.empty()) {
      return;
    }

    std::optional<int> result;
    auto dot = text.find('.');
    if (dot == std::string_view::npos) {
      if (auto whole = parse_fps_whole(text)) {
        result = *whole * 1000;
      }
    } else if (text.find('.', dot + 1) == std::string_view::npos) {
      auto whole = parse_fps_whole(text.substr(0, dot));
      std::string_view fraction = text.substr(dot + 1);
      bool fraction_ok = !fraction.empty() && fraction.size() <= 3 &&
                         std::all_of(fraction.begin(), fraction.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
      if (whole && fraction_ok) {
        int thousandths = 0;
        for (std::size_t i = 0; i < 3; ++i) {
          thousandths = thousandths * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
        }
        result = *whole * 1000 + thousandths;
      }
    }

    if (!result || *result > 1000000) {
      refuse_value(name, "must be a number from 0 to 1000 with up to three decimals");
    }
    if (!result) {
      QM_LOG(warning) << "Ignoring invalid frame_limiter_fps_limit '" << text << "'; use 0 to 1000 with up to three decimal places.";
      return;
    }
    if (*result > 1000000) {
      QM_LOG(warning) << "Ignoring out-of-range frame_limiter_fps_limit '" << text << "'.";
      return;
    }
    fps_limit = *result;
  }

  void log_config_vars(const vars_t &vars, bool store) {
    if (checking_values()) {
      return;
    }
    for (const auto &[name, value] : vars) {
      QM_LOG(info) << "config: '" << name << "' = " << (is_redacted(name) ? std::string_view {"[redacted]"} : std::string_view {value});
      if (store) {
        applied_options.insert_or_assign(name, value);
      }
    }
  }

  void warn_removed_option(vars_t &vars, const std::string &name) {
    auto it = vars.find(name);
    if (it == vars.end()) {
      return;
    }
    QM_LOG(warning) << "config: [" << name << "] is no longer supported and will be ignored.";
    vars.erase(it);
    if (!checking_values()) {
      applied_options.erase(name);
    }
  }

}  // namespace config
