// The display mode a private output is set to: the client's mode, changed by
// the host's display-device options and their remapping lists.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "config/records/config.h"
#include "platform/linux/display/kscreen_outputs.h"

namespace rtsp_stream {
  struct launch_session_t;
}

namespace platf::linux_private_display {

  enum class hdr_state_e {
    disabled,
    enabled,
  };

  struct display_request_t {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution;
    std::optional<refresh_rate_t> refresh_rate;  // 9999 Hz or more: the highest available
    std::optional<hdr_state_e> hdr;
  };

  struct parse_failed_t {};
  struct configuration_disabled_t {};

  using mode_request_t = std::variant<parse_failed_t, configuration_disabled_t, display_request_t>;

  mode_request_t mode_request_from_session(const config::video_t &video, const rtsp_stream::launch_session_t &session);

}  // namespace platf::linux_private_display
