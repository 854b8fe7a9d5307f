// The console's Steam and Lutris library endpoints.
#pragma once

#include <cstdint>
#include <string>

#include "confighttp/responses.h"

namespace confighttp {

  void GetSteamStatus(response_ptr response, request_ptr request);
  void GetSteamGames(response_ptr response, request_ptr request);
  void ForceSteamSync(response_ptr response, request_ptr request);
  void LaunchSteamGame(response_ptr response, request_ptr request);
  void GetLutrisStatus(response_ptr response, request_ptr request);
  void GetLutrisGames(response_ptr response, request_ptr request);
  void ForceLutrisSync(response_ptr response, request_ptr request);
  void LaunchLutrisGame(response_ptr response, request_ptr request);

  // The games list's "appid" filter: the id's decimal text differs.
  bool steam_id_differs(std::uint32_t app_id, const std::string &value);

}  // namespace confighttp
