// Steam launch command lines: the plain launch, the delegated direct launch
// of a machine host, and the check that a stored command is exactly one of
// those session-exec forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platf::steam {

  inline constexpr std::string_view session_exec_path = "/usr/libexec/kestrabel/quillmere-session-exec";

  struct direct_launch_options_t {
    std::string provider;  // "mangohud", "mangohud-proton", "proton" or "disabled"
    std::uint32_t limit_millihz = 0;
    std::string preset;  // "custom" or "1" to "4"
    bool graph = false;
    std::string method;  // "early" or "late"
    bool smooth = false;
    bool queue = false;  // needs smooth
    bool hdr = false;
    bool wayland_hdr_compatibility = false;  // needs hdr
    bool dualsense_compatibility = false;
    bool dualsense_wait = false;  // needs dualsense_compatibility
  };

  // Digits only (leading zeros allowed), at most 4294967295.
  bool parse_u32(std::string_view text, std::uint32_t &value);

  // "steam -applaunch N", or the session-exec form on a machine host; empty
  // for the id 0.
  std::string applaunch_command(std::uint32_t app_id);

  // The session-exec "steam-direct" line; empty when the options break the
  // launcher's rules.
  std::string direct_launch_command(std::uint32_t app_id, const direct_launch_options_t &options);

  // The words after the program of a command that is exactly one of the two
  // session-exec forms above; nothing for any other text.
  std::optional<std::vector<std::string>> normalize_session_command(const std::string &cmd);

}  // namespace platf::steam
