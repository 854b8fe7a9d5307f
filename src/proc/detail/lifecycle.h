// What the parts of the application manager share inside the folder: the
// stream lifecycle gate, the installed services, exit codes and the quoted
// form of a folder in log lines.
#pragma once

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <cstdint>
#include <string>
#include <system_error>

#include "proc/proc.h"

namespace proc::detail {

  extern std::atomic<std::mutex *> lifecycle_gate;

  lifecycle_services_t lifecycle_services();

  // The exit status of a normal exit, the signal number of a killed process.
  int decoded_exit_code(int status);

  // A wait status that reports neither an exit nor a signal.
  inline bool still_active(int status) {
    return !(WIFEXITED(status) || WIFSIGNALED(status));
  }

  // How a bounded wait for a command of the launch ended.
  enum class child_wait_e {
    ended,  // `status` holds its wait status
    failed,  // the wait itself failed; `error` says why
    timed_out,  // still running at the limit
  };

  // Waits for the child `pid` at most `limit`, looking every 100 ms.
  child_wait_e wait_child_within(pid_t pid, std::chrono::seconds limit, int &status, std::error_code &error);

  // How long a prepare or undo command's group has after SIGTERM before
  // SIGKILL, when the host ends it.
  inline constexpr std::chrono::seconds command_group_grace {2};

  // Ends the process group `group` whose leader is our child `leader`:
  // SIGTERM, up to `grace` for it to go, then SIGKILL for what is left,
  // and the leader reaped.
  void end_command_group(pid_t leader, pid_t group, std::chrono::milliseconds grace);

  // Between double quotes, with '"' and '&' preceded by '&'.
  std::string quoted_folder(const std::filesystem::path &folder);

  // The program of a command line, with " ..." when arguments follow: what
  // info lines show of a line that may carry secrets.
  std::string command_for_log(const std::string &cmd);
  // The command's program alone ("?" when the line does not split), for
  // the words a person is shown.
  std::string program_of(const std::string &cmd);

  // The folder a command starts in: the entry's working_dir, else its
  // program's folder.
  std::filesystem::path command_folder(const std::string &working_dir, const std::string &cmd);

  // The id's digits in base 10 without any check; a leading '-' negates.
  std::int32_t id_number_unchecked(const std::string &id);

  struct launch_resolution_t {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int64_t scale_factor = 100;
  };

  // The resolution the application sees: the record's render resolution,
  // else its mode (0 means 1920x1080) scaled by the entry's factor (100:
  // the client's), truncated and made even.
  launch_resolution_t effective_resolution(const rtsp_stream::launch_session_t &session, std::int32_t app_scale);

  // MARROWBY_CLIENT_FPS of a rate in thousandths: "%.3f" in at most seven
  // characters, or the rounded rate with six decimals in compatibility mode.
  std::string marrowby_fps_text(std::int32_t fps, bool compatibility);

  // Whether an implicit Vulkan layer file names NVIDIA's present layer.
  bool nvidia_present_layer_installed();

}  // namespace proc::detail
