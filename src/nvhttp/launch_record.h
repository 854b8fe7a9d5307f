// Building the launch record from a /launch or /resume query, the caller's
// paired record and identity.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "http/server.h"
#include "nvhttp/client_store.h"
#include "proc/proc.h"
#include "session/launch_session.h"

namespace nvhttp {

  struct display_mode_t {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t refresh_mhz = 0;
  };

  // "WxHxR": R in hertz (below 1000), millihertz, or hertz with up to three
  // decimals; 10 Hz to 1000 Hz.
  std::optional<display_mode_t> parse_display_mode(std::string_view text);

  // A numeric query value: an optional "-" and decimal digits within the
  // signed 64-bit range; empty text is 0. Nothing for anything else.
  std::optional<std::int64_t> parse_query_number(std::string_view text);

  // The reply text of a launch whose key parameters are missing or malformed.
  inline constexpr std::string_view missing_launch_parameter_text = "Missing a required launch parameter";

  // "rikey" must be exactly 32 hex digits (16 bytes) and "rikeyid" a number
  // of 32 bits (signed or unsigned); the host itself needs only "rikeyid".
  bool launch_key_params_valid(const http::server::ci_multimap_t &args, bool host_caller);

  // The text when a paired client has exactly that uuid, else empty.
  std::string normalize_launch_uniqueid(std::string_view uniqueid);

  // The numeric id of an application entry (0 when its text is no number).
  std::int32_t app_id_of(const proc::ctx_t &app);

  // The summary a launch record carries: id, name and the flags virtual
  // screen (1), has a command (2), Playnite id (4), Playnite full screen (8).
  rtsp_stream::app_summary_t app_summary_of(const proc::ctx_t &app);

  // Copies an application's id, frame-generation and display settings into
  // a launch record; display mode and layout only where the record has none.
  void apply_app_settings(rtsp_stream::launch_session_t &session, const proc::ctx_t &app);

  // Throws std::out_of_range naming a missing "rikeyid" or (for a client
  // caller) "rikey", and std::invalid_argument naming a malformed key or
  // numeric parameter; handlers check first with launch_key_params_valid.
  std::shared_ptr<rtsp_stream::launch_session_t> make_launch_session(
    bool host_audio, bool input_only, const http::server::ci_multimap_t &args, const crypto::named_cert_t &caller,
    const std::optional<std::pair<std::string, std::string>> &identity, const http::server::request_t *request,
    bool app_overrides);

}  // namespace nvhttp
