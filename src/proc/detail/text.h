#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace proc::detail {

  // Copy without leading and trailing white space as std::isspace knows it
  // (vertical tab and form feed included), as the application list trims.
  inline std::string trim_space(std::string_view text) {
    auto first = std::find_if_not(text.begin(), text.end(), [](unsigned char c) {
      return std::isspace(c);
    });
    auto last = std::find_if_not(text.rbegin(), text.rend(), [](unsigned char c) {
      return std::isspace(c);
    }).base();
    return first < last ? std::string {first, last} : std::string {};
  }

}  // namespace proc::detail
