// Release versions: the tag grammar of our releases (semantic versions with
// an optional leading "v" and a "stable" marker) and their order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace util {

  // Base-10 parse of the whole text into an int; true only when every
  // character was used and the value is not negative.
  bool parse_non_negative_int(std::string_view text, int &out);

}  // namespace util

namespace update {

  // The version this build reports and compares releases with.
  inline constexpr std::string_view running_version = "2.0.0";

  struct version_t {
    int major = 0;
    int minor = 0;
    int patch = 0;
    // Dot-separated identifiers after the first '-': numbers or texts.
    std::vector<std::variant<std::int32_t, std::string>> prerelease;
  };

  // Never fails: text outside the grammar gives 0.0.0 with no identifiers.
  version_t parse_version(std::string_view text);

  // -1 when a is older than b, 0 when equal, 1 when a is newer.
  int compare_versions(std::string_view a, std::string_view b);

  // True when the first identifier is anything but "stable" (any case).
  bool is_prerelease(std::string_view version);

}  // namespace update
