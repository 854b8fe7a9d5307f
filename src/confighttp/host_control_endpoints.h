// Host control from the console: restart, quit, forgetting the remembered
// display state, and the two endpoints of a Windows-only gamepad driver,
// which here only say that it does not exist.
#pragma once

#include <cstddef>

#include "confighttp/responses.h"

namespace confighttp {

  void Restart(response_ptr response, request_ptr request);
  void quit(response_ptr response, request_ptr request);
  // Runs on the console's pool: the restore before forgetting may take
  // seconds.
  void ResetDisplayDevicePersistence(response_ptr response, request_ptr request);
  void GetViGEmBusStatus(response_ptr response, request_ptr request);
  void InstallViGEmBus(response_ptr response, request_ptr request);

  // The quit endpoint's reply threads belong to the console: stop_quit_replies
  // wakes them (each writes its bare reply at once) and joins them, and
  // refuses new ones until allow_quit_replies. The console stops them
  // before its server goes, so none writes to a reply after that.
  void allow_quit_replies();
  void stop_quit_replies();
  std::size_t running_quit_replies();

}  // namespace confighttp
