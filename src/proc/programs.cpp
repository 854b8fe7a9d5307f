// The helper programs the application manager starts.
#include "proc/detail/programs.h"

#include <mutex>

#include "platform/linux/catalog/steam_commands.h"

namespace proc::detail {

  namespace {

    std::mutex programs_mutex;
    std::string session_exec_override;  // guarded by programs_mutex
    std::string steam_launch_override;  // guarded by programs_mutex

  }  // namespace

  std::string session_exec_program() {
    std::lock_guard lock {programs_mutex};
    return session_exec_override.empty() ? std::string {platf::steam::session_exec_path} : session_exec_override;
  }

  std::string steam_launch_program() {
    std::lock_guard lock {programs_mutex};
    return steam_launch_override.empty() ? std::string {"/usr/libexec/kestrabel/quillmere-steam-launch"} : steam_launch_override;
  }

  void set_session_exec_program(const std::string &path) {
    std::lock_guard lock {programs_mutex};
    session_exec_override = path;
  }

  void set_steam_launch_program(const std::string &path) {
    std::lock_guard lock {programs_mutex};
    steam_launch_override = path;
  }

}  // namespace proc::detail
