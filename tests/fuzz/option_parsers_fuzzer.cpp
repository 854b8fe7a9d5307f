// Fuzzes the typed option readers (integers, booleans, frame limits, lists,
// key-code pairs) with any value text.
#include "config/option_parsers.h"

#include "fuzz_support.h"

#include <string>

QM_FUZZ_INIT

namespace {

  config::vars_t one_option(const std::string &name, std::string_view value) {
    return {{name, std::string {value}}};
  }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);

  config::parse_bool(text);

  // A number read back from its own decimal text is the same number.
  if (const auto number = config::parse_int(text)) {
    const auto again = config::parse_int(std::to_string(*number));
    fuzz::check(again && *again == *number, "parse_int does not read its own output");
  }

  const std::string name {"option"};
  {
    auto vars = one_option(name, text);
    std::int32_t out = -7;
    config::read_int_option(vars, name, out);
    fuzz::check(vars.empty(), "read_int_option left its option in the map");
  }
  {
    auto vars = one_option(name, text);
    bool out = false;
    config::read_bool_option(vars, name, out);
    fuzz::check(vars.empty(), "read_bool_option left its option in the map");
  }
  {
    auto vars = one_option(name, text);
    double out = 0;
    config::read_double_option(vars, name, out);
  }
  {
    auto vars = one_option(name, text);
    int fps_limit = -1;
    config::read_fps_limit(vars, name, fps_limit);
    fuzz::check(fps_limit == -1 || (fps_limit >= 0 && fps_limit <= 1000000), "frame limit out of range");
  }
  {
    auto vars = one_option(name, text);
    std::vector<std::string> list {"kept"};
    config::read_string_list(vars, name, list);
    std::size_t total = 0;
    for (const auto &item : list) {
      total += item.size();
    }
    fuzz::check(text.empty() || total <= text.size(), "list items longer than the value");
  }
  {
    auto vars = one_option(name, text);
    std::unordered_map<int, int> keybindings {{1, 2}};
    config::read_int_pairs(vars, name, keybindings);
    fuzz::check(keybindings.at(1) == 2, "a bound key lost its target");
  }
  return 0;
}
