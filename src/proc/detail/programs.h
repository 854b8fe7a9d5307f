// The helper programs the application manager starts, with test seams.
#pragma once

#include <optional>
#include <string>

namespace proc::detail {

  // "/usr/libexec/kestrabel/quillmere-session-exec" unless replaced.
  std::string session_exec_program();
  // "/usr/libexec/kestrabel/quillmere-steam-launch" unless replaced.
  std::string steam_launch_program();

  // The first executable regular file named `word` in a folder of the
  // host's own PATH, in order.
  std::optional<std::string> find_in_path(const std::string &word);

  // Replace the programs started (tests); empty restores the installed ones.
  void set_session_exec_program(const std::string &path);
  void set_steam_launch_program(const std::string &path);

}  // namespace proc::detail
