// What a paired client uses around its running stream: the host clipboard,
// the runtime bitrate, the adaptive-bitrate capabilities and the bandwidth
// probe. The handlers themselves are declared in handlers.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nvhttp/replies.h"

namespace nvhttp {

  inline constexpr std::string_view abr_capabilities_document = R"({"supported":false,"version":1,"features":["runtime_bitrate"]})";

  // Highest runtime bitrate a client may ask for, kbps.
  inline constexpr std::int32_t runtime_bitrate_ceiling = 500000;

  inline constexpr std::uint64_t probe_body_bytes = 33554432;  // 32 MiB of 'Z'
  inline constexpr std::size_t probe_chunk_bytes = 1048576;
  inline constexpr std::uint32_t probes_per_window = 8;
  inline constexpr std::int64_t probe_window_ns = 60'000'000'000;

  // One probe reply in flight, shared by the handler and the chunk sender.
  struct sablewave_probe_state_t {
    response_ptr response;
    std::uint64_t remaining = probe_body_bytes;
  };

  // Appends the next chunk and, when more remain, sends it with a callback
  // that sends the following one; a failed send ends the probe quietly. The
  // last chunk goes out when the reply is released.
  void sendSableWaveProbeChunk(const std::shared_ptr<sablewave_probe_state_t> &state);

  // The probe rate limit's clock in steady nanoseconds; tests replace it.
  // Null restores the steady clock.
  void set_probe_clock(std::function<std::int64_t()> clock);

  // Where the clipboard routes learn which clients have a stream session:
  // the uuid of the client of every session, one entry per session. The RTSP
  // server installs its listing; until then no client has a session.
  void set_connected_client_ids_source(std::function<std::vector<std::string>()> source);

}  // namespace nvhttp
