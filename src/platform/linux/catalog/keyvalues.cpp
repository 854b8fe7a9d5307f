// The lenient KeyValues text parser: it never fails, and nesting is bounded.
#include "platform/linux/catalog/keyvalues.h"

#include <cctype>

namespace platf::steam {

  namespace {

    bool kv_space(char c) {
      return std::isspace(static_cast<unsigned char>(c)) != 0;
    }

    // Whitespace and "//" comments up to the line feed.
    void kv_skip_blank(std::string_view text, std::size_t &at) {
      while (at < text.size()) {
        if (kv_space(text[at])) {
          ++at;
        } else if (text[at] == '/' && at + 1 < text.size() && text[at + 1] == '/') {
          const auto end = text.find('\n', at);
          at = end == std::string_view::npos ? text.size() : end;
        } else {
          return;
        }
      }
    }

    // After the opening quote, up to the next unescaped quote (consumed).
    std::string kv_quoted(std::string_view text, std::size_t &at) {
      std::string out;
      while (at < text.size()) {
        const char c = text[at++];
        if (c == '"') {
          return out;
        }
        if (c == '\\' && at < text.size()) {
          const char e = text[at++];
          out.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e);
        } else {
          out.push_back(c);
        }
      }
      return out;
    }

    std::string kv_unquoted(std::string_view text, std::size_t &at) {
      const auto start = at;
      while (at < text.size() && !kv_space(text[at]) && text[at] != '{' && text[at] != '}') {
        ++at;
      }
      return std::string {text.substr(start, at - start)};
    }

    // Skips an object too deep to keep, from after its opening brace to after
    // its closing one, counting braces outside quoted tokens and comments.
    void kv_skip_object(std::string_view text, std::size_t &at) {
      std::size_t open = 1;
      while (true) {
        kv_skip_blank(text, at);
        if (at >= text.size()) {
          return;
        }
        const char c = text[at];
        if (c == '"') {
          ++at;
          kv_quoted(text, at);
        } else if (c == '{') {
          ++at;
          ++open;
        } else if (c == '}') {
          ++at;
          if (--open == 0) {
            return;
          }
        } else {
          kv_unquoted(text, at);
        }
      }
    }

  }  // namespace

  const vdf_node *vdf_node::child(std::string_view key) const {
    for (const auto &[name, node] : children) {
      if (name == key) {
        return &node;
      }
    }
    return nullptr;
  }

  std::optional<std::string_view> child_value(const vdf_node &node, std::string_view key) {
    const auto *found = node.child(key);
    if (!found) {
      return std::nullopt;
    }
    return std::string_view {found->value};
  }

  void parse_vdf_object(std::string_view text, std::size_t &at, vdf_node &node, bool nested, int depth) {
    while (true) {
      kv_skip_blank(text, at);
      if (at >= text.size()) {
        return;
      }
      if (nested && text[at] == '}') {
        ++at;
        return;
      }
      std::string key;
      if (text[at] == '{' || text[at] == '}') {
        ++at;  // a stray brace is no key
        continue;
      }
      if (text[at] == '"') {
        ++at;
        key = kv_quoted(text, at);
      } else {
        key = kv_unquoted(text, at);
      }
      kv_skip_blank(text, at);
      if (at >= text.size() || text[at] == '}') {
        node.children.emplace_back(std::move(key), vdf_node {});
      } else if (text[at] == '{') {
        ++at;
        if (depth + 1 > vdf_max_depth) {
          kv_skip_object(text, at);
          continue;
        }
        vdf_node inner;
        parse_vdf_object(text, at, inner, true, depth + 1);
        node.children.emplace_back(std::move(key), std::move(inner));
      } else if (text[at] == '"') {
        ++at;
        vdf_node leaf;
        leaf.value = kv_quoted(text, at);
        node.children.emplace_back(std::move(key), std::move(leaf));
      } else {
        vdf_node leaf;
        leaf.value = kv_unquoted(text, at);
        node.children.emplace_back(std::move(key), std::move(leaf));
      }
    }
  }

  vdf_node parse_vdf_text(std::string_view text) {
    vdf_node root;
    std::size_t at = 0;
    parse_vdf_object(text, at, root, false, 0);
    return root;
  }

  std::optional<std::uint64_t> parse_u64(std::optional<std::string_view> given) {
    if (!given) {
      return std::nullopt;
    }
    const std::string_view text = *given;
    std::size_t at = 0;
    while (at < text.size() && kv_space(text[at])) {
      ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
      negative = text[at] == '-';
      ++at;
    }
    if (at >= text.size()) {
      return std::nullopt;
    }
    std::uint64_t value = 0;
    for (; at < text.size(); ++at) {
      const char c = text[at];
      if (c < '0' || c > '9') {
        return std::nullopt;
      }
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (value > (UINT64_MAX - digit) / 10) {
        return std::nullopt;
      }
      value = value * 10 + digit;
    }
    return negative ? std::uint64_t {0} - value : value;
  }

  bool parse_u32(std::string_view text, std::uint32_t &value) {
    if (text.empty()) {
      return false;
    }
    std::uint64_t number = 0;
    for (char c : text) {
      if (c < '0' || c > '9') {
        return false;
      }
      number = number * 10 + static_cast<std::uint64_t>(c - '0');
      if (number > 4294967295ULL) {
        return false;
      }
    }
    value = static_cast<std::uint32_t>(number);
    return true;
  }

}  // namespace platf::steam
