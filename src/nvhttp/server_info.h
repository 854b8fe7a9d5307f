// What /serverinfo advertises: the codec mask, the frame-limiter flags and
// the running-game view its current-game rule works on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "video/video.h"

namespace nvhttp {

  // ServerCodecModeSupport: H.264 always, plus HEVC, AV1, their 4:4:4 forms
  // and the wavelet codec by capability.
  std::uint32_t server_codec_mode_support(const video::encoder_capabilities_t &caps);

  struct frame_limiter_flags_t {
    bool enabled = false;
    bool virtual_display_enabled = false;
  };

  // `auto_virtual_framegen` uses the option's encoding (1 = disabled).
  frame_limiter_flags_t frame_limiter_flags(std::string_view provider, bool limiter_enabled, int virtual_display_mode,
                                            int auto_virtual_framegen);

  // The running application as the current-game rule sees it.
  struct running_game_view_t {
    bool real_app_running = false;  // runs and is not the Remote Input application
    std::string owner_uuid;  // client whose launch started it
    std::int64_t start_stamp = 0;  // steady-clock nanoseconds, 0 when nothing runs
    std::int32_t app_id = 0;
    std::string app_uuid;
    std::string app_name;
  };

  // Built from the application manager; `running_id` is what
  // proc::proc_t::running returned.
  running_game_view_t make_running_game_view(std::int32_t running_id);

  // Whether the running game counts as the caller's (currentgame).
  bool running_game_visible_to(const std::string &client_uuid, const running_game_view_t &view);

}  // namespace nvhttp
