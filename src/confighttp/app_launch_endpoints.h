// Starting an entry of the application list from the console, outside any
// stream, and serving an entry's cover by its position in the list file.
#pragma once

#include "confighttp/responses.h"

namespace confighttp {

  void LaunchApp(response_ptr response, request_ptr request);

  // The launch under way (a client's or the console's) that said what it
  // starts, for the pages' state: {"uuid", "name", "from"} ("from": the
  // client's name or "this console"), null when none.
  nlohmann::json launch_starting_json();
  void GetCover(response_ptr response, request_ptr request);

}  // namespace confighttp
