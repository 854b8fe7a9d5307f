// Clipboard stand-in: no clipboard to read or set.
#include "platform/linux/clipboard.h"

namespace platf {

  std::string get_clipboard() {
    return {};
  }

  bool set_clipboard(std::string_view) {
    return false;
  }

}  // namespace platf
