// Small shared text and byte helpers and the CRC-32 table.
#include "foundation/utility.h"

#include <cctype>

namespace util {

  std::string to_lower(std::string s) {
    for (auto &c : s) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
  }

  std::string trim_whitespace(std::string_view s) {
    constexpr std::string_view whitespace {"\t\n\r ", 4};
    auto first = s.find_first_not_of(whitespace);
    if (first == std::string_view::npos) {
      return {};
    }
    auto last = s.find_last_not_of(whitespace);
    return std::string {s.substr(first, last - first + 1)};
  }

  std::vector<std::uint8_t> replace_first(std::string_view source, std::string_view pattern, std::string_view replacement) {
    std::vector<std::uint8_t> out;
    if (source.empty()) {
      return out;
    }
    auto grown = source.size() + replacement.size();
    out.reserve(grown > pattern.size() ? grown - pattern.size() : source.size());
    if (pattern.empty()) {
      out.assign(source.begin(), source.end());
      return out;
    }

    auto pos = source.find(pattern);
    if (pos == std::string_view::npos) {
      out.assign(source.begin(), source.end());
      return out;
    }
    out.insert(out.end(), source.begin(), source.begin() + pos);
    out.insert(out.end(), replacement.begin(), replacement.end());
    out.insert(out.end(), source.begin() + pos + pattern.size(), source.end());
    return out;
  }

  std::string hex_reversed(const void *begin, const void *end) {
    constexpr char digits[] = "0123456789ABCDEF";
    auto first = static_cast<const std::uint8_t *>(begin);
    auto last = static_cast<const std::uint8_t *>(end);

    std::string out;
    if (last <= first) {
      return out;
    }
    out.reserve(2 * static_cast<std::size_t>(last - first));
    while (last != first) {
      --last;
      out.push_back(digits[*last >> 4]);
      out.push_back(digits[*last & 0x0F]);
    }
    return out;
  }

  crc32_table_t &crc32_table(crc32_table_t &table) {
    table.fill(0);
    for (std::uint32_t i = 0; i < table.size(); ++i) {
      std::uint32_t reg = i;
      for (int bit = 0; bit < 8; ++bit) {
        reg = (reg & 1) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
      }
      table[i] = reg;
    }
    return table;
  }

  std::uint32_t crc32(std::string_view data) {
    static const crc32_table_t table = [] {
      crc32_table_t t;
      return crc32_table(t);
    }();

    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
      crc = table[(crc ^ c) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
  }

  bool decimal_at_most(const char *text, std::uint64_t bound) {
    std::uint64_t value = 0;
    for (; *text; ++text) {
      if (*text < '0' || *text > '9') {
        return false;
      }
      const auto digit = static_cast<std::uint64_t>(*text - '0');
      if (value > bound / 10 || (value == bound / 10 && digit > bound % 10)) {
        return false;
      }
      value = value * 10 + digit;
    }
    return true;
  }

}  // namespace util
