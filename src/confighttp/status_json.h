// The JSON forms of the live status, host statistics, session history and
// browser-preview answers, and the parsing of their query parameters; kept
// apart from the handlers so that their rules can be checked one by one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/host_stats_sample.h"
#include "session_history/records.h"
#include "session_history/writer.h"

namespace stream {
  struct session_info_t;
}  // namespace stream

namespace webrtc_stream {
  struct SessionState;
}  // namespace webrtc_stream

namespace confighttp {

  // The rows of the sessions being recorded: the stream sessions the
  // registry knows, then the previews it knows whose id no stream took.
  std::vector<session_history::active_session_t> active_history_rows(
    std::unordered_map<std::string, session_history::registered_session_t> registry, const std::vector<stream::session_info_t> &streams,
    const std::vector<webrtc_stream::SessionState> &previews);

  // x rounded to `decimals` places, halves away from zero (4.25 -> 4.3).
  double round_to(double x, int decimals);

  // The thirteen keys of the host statistics; no sample gives the "not
  // available" values.
  nlohmann::json host_stats_to_json(const std::optional<platf::host_stats_sample_t> &sample);

  // One entry of the stream session list.
  nlohmann::json rtsp_session_to_json(const stream::session_info_t &info);

  // One row of the list of sessions being recorded.
  nlohmann::json active_session_to_json(const session_history::active_session_t &row);

  nlohmann::json session_summary_to_json(const session_history::session_summary_t &summary);
  nlohmann::json writer_status_to_json(const session_history::writer_status_t &status);
  nlohmann::json session_sample_to_json(const session_history::session_sample_t &sample);
  nlohmann::json session_event_to_json(const session_history::session_event_t &event);

  // One preview session; the ages are measured at `now`.
  nlohmann::json webrtc_session_to_json(const webrtc_stream::SessionState &state, std::chrono::steady_clock::time_point now);

  // A base-10 integer as the C library reads it (leading blanks, trailing
  // text ignored); empty without digits or outside the 32-bit range.
  std::optional<std::int32_t> parse_int32(std::string_view text);
  // The history list's page: limit 25 by default, 1 to 100; offset 0 or more.
  std::int32_t history_limit(const std::string *text);
  std::int32_t history_offset(const std::string *text);
  // "1", "true" or "yes".
  bool history_full(const std::string *text);
  // The "since" of the candidate endpoints as the standard unsigned
  // conversion reads it ("7x" is 7, "-1" the largest value); empty when it
  // refuses the text.
  std::optional<std::uint64_t> parse_since(const std::string &text);

}  // namespace confighttp
