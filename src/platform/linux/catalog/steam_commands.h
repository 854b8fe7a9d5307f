// Steam launch command lines: the plain launch, the Steam URI, the delegated
// direct launch of a machine host, the check that a stored command is
// exactly one of those session-exec forms, and the direct Proton line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/catalog/keyvalues.h"
#include "platform/linux/catalog/steam_game.h"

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

  // The text as one POSIX shell word: 'text' with each ' written '\''.
  std::string shell_quote(std::string_view text);

  // "steam://rungameid/N"; empty for the id 0.
  std::string rungameid_uri(std::uint32_t app_id);

  // "steam -applaunch N", or the session-exec form on a machine host; empty
  // for the id 0.
  std::string applaunch_command(std::uint32_t app_id);

  // The session-exec "steam-direct" line; empty when the options break the
  // launcher's rules.
  std::string direct_launch_command(std::uint32_t app_id, const direct_launch_options_t &options);

  // The words after the program of a command that is exactly one of the two
  // session-exec forms above; nothing for any other text.
  std::optional<std::vector<std::string>> normalize_session_command(const std::string &cmd);

  // The cache's launch arguments as shell words: blanks separate, double
  // quotes group (and are dropped); each word quoted on its own.
  std::string quote_launch_arguments(std::string_view arguments);

  // The direct launch line ("/bin/sh -c '...'") of an installed game through
  // the MangoHud wrapper (and Proton for a Windows game), or the plain
  // launch command when a piece of it is missing.
  std::string launch_command(const game_t &game);

}  // namespace platf::steam
