// Release versions: parsing and ordering of release tags.
#include "integration/version.h"

#include <charconv>
#include <limits>

namespace util {

  bool parse_non_negative_int(std::string_view text, int &out) {
    if (text.empty()) {
      return false;
    }
    long long value = 0;
    const char *first = text.data();
    const char *last = text.data() + text.size();
    // from_chars takes a '-' but no '+'; the sign is then refused as negative.
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec != std::errc {} || ptr != last || value < 0 || value > std::numeric_limits<int>::max()) {
      return false;
    }
    out = static_cast<int>(value);
    return true;
  }

}  // namespace util

namespace update {

  namespace {
    using identifier_t = std::variant<std::int32_t, std::string>;

    bool all_digits(std::string_view s) {
      for (char c : s) {
        if (c < '0' || c > '9') {
          return false;
        }
      }
      return !s.empty();
    }

    identifier_t make_identifier(std::string_view piece) {
      if (all_digits(piece)) {
        int value = 0;
        if (util::parse_non_negative_int(piece, value)) {
          return static_cast<std::int32_t>(value);
        }
      }
      return std::string {piece};
    }

    bool equals_stable(const identifier_t &id) {
      const auto *text = std::get_if<std::string>(&id);
      if (text == nullptr || text->size() != 6) {
        return false;
      }
      static constexpr std::string_view word = "stable";
      for (std::size_t i = 0; i < word.size(); ++i) {
        char c = (*text)[i];
        if (c >= 'A' && c <= 'Z') {
          c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != word[i]) {
          return false;
        }
      }
      return true;
    }

    bool stable_marked(const std::vector<identifier_t> &ids) {
      return !ids.empty() && equals_stable(ids.front());
    }

    int compare_identifier(const identifier_t &a, const identifier_t &b) {
      const auto *na = std::get_if<std::int32_t>(&a);
      const auto *nb = std::get_if<std::int32_t>(&b);
      if (na && nb) {
        return *na < *nb ? -1 : (*na > *nb ? 1 : 0);
      }
      if (na) {
        return -1;  // a number is older than a text
      }
      if (nb) {
        return 1;
      }
      const int c = std::get<std::string>(a).compare(std::get<std::string>(b));
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }

    int compare_lists(const std::vector<identifier_t> &a, const std::vector<identifier_t> &b, std::size_t from) {
      std::size_t i = from;
      for (; i < a.size() && i < b.size(); ++i) {
        if (const int c = compare_identifier(a[i], b[i]); c != 0) {
          return c;
        }
      }
      if (a.size() == b.size()) {
        return 0;
      }
      return i >= a.size() ? -1 : 1;
    }

    int compare_numbers(int a, int b) {
      return a < b ? -1 : (a > b ? 1 : 0);
    }
  }  // namespace

  version_t parse_version(std::string_view text) {
    version_t v;
    if (text.empty()) {
      return v;
    }
    if (text.front() == 'v' || text.front() == 'V') {
      text.remove_prefix(1);
    }
    text = text.substr(0, text.find('+'));
    std::string_view core = text;
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
      core = text.substr(0, dash);
      std::string_view rest = text.substr(dash + 1);
      while (!rest.empty()) {
        const auto dot = rest.find('.');
        const auto piece = rest.substr(0, dot);
        if (!piece.empty()) {
          v.prerelease.push_back(make_identifier(piece));
        }
        if (dot == std::string_view::npos) {
          break;
        }
        rest.remove_prefix(dot + 1);
      }
    }
    if (core.empty()) {
      return v;
    }
    int *fields[] {&v.major, &v.minor, &v.patch};
    for (int *field : fields) {
      const auto dot = core.find('.');
      if (!util::parse_non_negative_int(core.substr(0, dot), *field)) {
        return {};
      }
      if (dot == std::string_view::npos) {
        break;
      }
      core.remove_prefix(dot + 1);
    }
    return v;
  }

  int compare_versions(std::string_view a_text, std::string_view b_text) {
    const auto a = parse_version(a_text);
    const auto b = parse_version(b_text);
    for (const auto &[x, y] : {std::pair {a.major, b.major}, std::pair {a.minor, b.minor}, std::pair {a.patch, b.patch}}) {
      if (const int c = compare_numbers(x, y); c != 0) {
        return c;
      }
    }
    const auto &la = a.prerelease;
    const auto &lb = b.prerelease;
    if (la.empty() && lb.empty()) {
      return 0;
    }
    const bool sa = stable_marked(la);
    const bool sb = stable_marked(lb);
    if (sa != sb) {
      return sa ? 1 : -1;
    }
    if (sa) {
      return compare_lists(la, lb, 1);
    }
    if (la.empty() != lb.empty()) {
      return la.empty() ? 1 : -1;
    }
    return compare_lists(la, lb, 0);
  }

  bool is_prerelease(std::string_view version) {
    const auto v = parse_version(version);
    return !v.prerelease.empty() && !equals_stable(v.prerelease.front());
  }

}  // namespace update
