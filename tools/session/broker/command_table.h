// The broker's fixed command table: a request's command word and arguments
// checked against the session role and turned into one program and argument
// vector to run as the desktop user.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "session_snapshot.h"

namespace session_broker {

  inline constexpr char allowlist_path[] = "/etc/quillmere/session-commands";
  inline constexpr char allowlist_header[] = "# quillmere-session-commands-v2";

  enum class outcome_e {
    run,  // replace the worker with `program`
    unit,  // a transient user unit under the application supervisor
    rejected,  // print the "rejected request" line, 126
    refused,  // 126 without that line
  };

  struct command_t {
    outcome_e outcome = outcome_e::rejected;
    std::string program;
    std::vector<std::string> argv;  // argv[0] included
    std::vector<std::string> environment;  // `app` entries, KEY=VALUE
    std::string workdir;  // `app` commands from the allowlist
    bool hdr = false;  // app-wayland-hdr
    std::string lutris_id;  // checked after the user switch
  };

  // argv[0] is "quillmere-session-exec", argv[1] the command word.
  command_t broker_validate_command(const std::vector<std::string> &argv, const broker_session &snapshot,
                                    gid_t service_gid, const char *allowlist = allowlist_path);

  bool broker_validate_app_environment(std::size_t count, const std::string *entries);

  bool broker_validate_steam_direct(std::size_t count, const std::string *values);

  // "steam://open/bigpicture" or "steam://close/bigpicture" for the two exact
  // Big Picture commands, empty otherwise.
  std::string broker_big_picture_url(const std::string &command);

  // True and the working folder when exactly one line of the allowlist
  // applies; false with EPERM otherwise (EINVAL for a malformed role or
  // command).
  bool broker_find_allowed_command(const std::string &role, const std::string &command, gid_t service_gid,
                                   std::string &workdir_out, const char *allowlist = allowlist_path);

  // The folder of the command's program; empty when none can be found.
  void broker_resolve_workdir(const std::string &command, std::string &workdir_out);

  // Checks each display setting; also used by the host-facing fuzzer.
  bool valid_display_setting(const std::string &setting);

  // The "lutris:rungameid/ID" URL, empty when it would exceed 159 bytes.
  std::string lutris_url(const std::string &id);

}  // namespace session_broker
