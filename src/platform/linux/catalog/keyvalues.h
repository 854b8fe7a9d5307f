// Valve KeyValues text (libraryfolders.vdf, appmanifest_*.acf,
// localconfig.vdf, toolmanifest.vdf) parsed into a tree, and the decimal
// readers that Steam's files need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platf::steam {

  // A value (text, no children) or an object (empty value, children in text
  // order; a repeated key is a pair of its own).
  struct vdf_node {
    std::string value;
    std::vector<std::pair<std::string, vdf_node>> children;

    // Declared here, defined below: the node is complete only after the
    // class, and the vector of its pairs needs it complete.
    vdf_node();
    vdf_node(const vdf_node &);
    vdf_node(vdf_node &&) noexcept;
    vdf_node &operator=(const vdf_node &);
    vdf_node &operator=(vdf_node &&) noexcept;
    ~vdf_node();

    // The first child whose key equals `key` byte for byte; null when none.
    const vdf_node *child(std::string_view key) const;
  };

  inline vdf_node::vdf_node() = default;
  inline vdf_node::vdf_node(const vdf_node &) = default;
  inline vdf_node::vdf_node(vdf_node &&) noexcept = default;
  inline vdf_node &vdf_node::operator=(const vdf_node &) = default;
  inline vdf_node &vdf_node::operator=(vdf_node &&) noexcept = default;
  inline vdf_node::~vdf_node() = default;

  // Objects nested deeper than this are skipped to their closing brace, so
  // that no file can exhaust the stack.
  inline constexpr int vdf_max_depth = 64;

  // Any bytes give a tree: malformed text yields the pairs read so far.
  vdf_node parse_vdf_text(std::string_view text);

  // Reads pairs into `node` up to the closing brace (nested) or the end of
  // the text; `depth` is the number of objects around `node`.
  void parse_vdf_object(std::string_view text, std::size_t &cursor, vdf_node &node, bool nested, int depth = 0);

  // The value of the child `key`, nothing when the child is absent.
  std::optional<std::string_view> child_value(const vdf_node &node, std::string_view key);

  // As strtoull with base 10 (leading blanks, one sign, a minus negates
  // modulo 2^64), present only when the whole text was a number that fits.
  std::optional<std::uint64_t> parse_u64(std::optional<std::string_view> text);

  // Digits only (leading zeros allowed), at most 4294967295.
  bool parse_u32(std::string_view text, std::uint32_t &value);

}  // namespace platf::steam
