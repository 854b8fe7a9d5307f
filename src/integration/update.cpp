// Update check requests and version classification.
#include "integration/update.h"

#include <cctype>
#include <string>

namespace update {

  void trigger_check(bool) {
    // The release list is not consulted yet: a request has nothing to do.
  }

  bool is_prerelease(std::string_view version) {
    // The pre-release identifier follows "-" and ends at "+" (build metadata).
    const auto dash = version.find('-');
    if (dash == std::string_view::npos) {
      return false;
    }
    auto id = version.substr(dash + 1);
    id = id.substr(0, id.find('+'));
    if (id.empty()) {
      return false;
    }
    std::string lowered;
    for (char c : id) {
      lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return lowered != "stable";
  }

}  // namespace update
