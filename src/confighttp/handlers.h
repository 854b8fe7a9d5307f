// The console's route handlers: each takes the reply and the request and
// writes its own answer.
#pragma once

#include <cstddef>
#include <string>

#include "confighttp/responses.h"

namespace confighttp {

  // Login sessions and credentials.
  void Login(response_ptr response, request_ptr request);
  void Refresh(response_ptr response, request_ptr request);
  void Logout(response_ptr response, request_ptr request);
  void GetAuthStatus(response_ptr response, request_ptr request);
  void ListAuthSessions(response_ptr response, request_ptr request);
  void RevokeAuthSession(response_ptr response, request_ptr request);
  void SavePassword(response_ptr response, request_ptr request);

  // API tokens.
  void CreateApiToken(response_ptr response, request_ptr request);
  void ListApiTokens(response_ptr response, request_ptr request);
  void GetApiTokenRoutes(response_ptr response, request_ptr request);
  void GetApiTokensPage(response_ptr response, request_ptr request);
  void RevokeApiToken(response_ptr response, request_ptr request);

  // Pairing from the console.
  void SavePin(response_ptr response, request_ptr request);
  void CreateOTP(response_ptr response, request_ptr request);
  void GetPendingPairings(response_ptr response, request_ptr request);
  void DismissPairing(response_ptr response, request_ptr request);
  void ChoosePairing(response_ptr response, request_ptr request);
  void LiftPairingHold(response_ptr response, request_ptr request);

  // Logs.
  void GetLogs(response_ptr response, request_ptr request);
  void ExportLogs(response_ptr response, request_ptr request);

  // Live status and statistics.
  void GetSessionStatus(response_ptr response, request_ptr request);
  void GetHostStats(response_ptr response, request_ptr request);
  void ListRtspSessions(response_ptr response, request_ptr request);
  void ListActiveHistorySessions(response_ptr response, request_ptr request);

  // Session history.
  void ListHistorySessions(response_ptr response, request_ptr request);
  void GetHistorySession(response_ptr response, request_ptr request);
  void DeleteHistorySession(response_ptr response, request_ptr request);

  // Browser preview sessions.
  void GetWebRTCCapabilities(response_ptr response, request_ptr request);
  void ListWebRTCSessions(response_ptr response, request_ptr request);
  void CreateWebRTCSession(response_ptr response, request_ptr request);
  void GetWebRTCSession(response_ptr response, request_ptr request);
  void CloseWebRTCSession(response_ptr response, request_ptr request);
  void PostWebRTCOffer(response_ptr response, request_ptr request);
  void GetWebRTCAnswer(response_ptr response, request_ptr request);
  void PostWebRTCIce(response_ptr response, request_ptr request);
  void GetWebRTCIce(response_ptr response, request_ptr request);
  void getWebRTCIceStream(response_ptr response, request_ptr request);
  void GetWebRTCCert(response_ptr response, request_ptr request);

  // The event streams of the preview run on threads the console owns: at
  // most max_event_streams at once; stop_event_streams ends and joins them
  // (the console's stop, before its server goes) and refuses new ones until
  // allow_event_streams.
  inline constexpr std::size_t max_event_streams = 8;
  void allow_event_streams();
  void stop_event_streams();
  std::size_t running_event_streams();

  // The one-time secret that lets another machine create the first
  // credentials; made (and logged) at start-up while none exist.
  void prepare_first_setup_secret();
  bool first_setup_secret_matches(const std::string &secret);
  void clear_first_setup_secret();
  // While no credentials exist: the peer is this machine, or it knows the secret.
  bool first_setup_allowed(const std::string &address, const std::string &secret);
  // The secret made by prepare_first_setup_secret (empty: none); for tests.
  std::string first_setup_secret_for_tests();

  // The host's IPv4 address on its default route, through rtnetlink; empty
  // when none was found.
  std::string default_route_address();

}  // namespace confighttp
