// The host clipboard as a streaming client sees it. This host offers no
// clipboard access (there is no desktop session to own one): reading gives
// an empty text and setting always fails.
#pragma once

#include <string>
#include <string_view>

namespace platf {

  std::string get_clipboard();

  // False when the clipboard could not be set.
  bool set_clipboard(std::string_view text);

}  // namespace platf
