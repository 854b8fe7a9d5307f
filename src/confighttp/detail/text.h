#pragma once

#include <string>
#include <string_view>

namespace confighttp::detail {

  // ASCII letters folded to lower case, every other byte kept: header names,
  // file extensions and words from the wire never depend on the locale.
  inline std::string lower_ascii(std::string_view text) {
    std::string out {text};
    for (auto &c : out) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return out;
  }

}  // namespace confighttp::detail
