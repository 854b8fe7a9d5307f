// Starting an entry of the application list from the console, outside any
// stream, and serving an entry's cover by its position in the list file.
#pragma once

#include "confighttp/responses.h"

namespace confighttp {

  void LaunchApp(response_ptr response, request_ptr request);
  void GetCover(response_ptr response, request_ptr request);

}  // namespace confighttp
