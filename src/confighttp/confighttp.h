// Web console: the HTTPS server with the JSON API, its authentication and
// credentials.
#pragma once

#include "confighttp/credentials.h"

namespace confighttp {

  // Thread body of the web console's server: serves until the process-wide
  // "shutdown" event holds a value, then returns.
  void start();

}  // namespace confighttp
