// Frame-limiter provider names.
#include "proc/proc.h"

#include <cctype>

namespace proc {

  bool limiter_provider_uses_proton(std::string_view provider) {
    std::string name;
    for (char c : provider) {
      if (std::isspace(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '_') {
        continue;
      }
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name.empty() || name == "auto" || name == "proton" || name == "mangohudproton" || name == "protonmangohud";
  }

}  // namespace proc
