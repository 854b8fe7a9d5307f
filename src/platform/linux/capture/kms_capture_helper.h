// Starting the private capture helper: the program is checked (owner, modes
// of it and every folder above it, its file capabilities) and then started
// from the very descriptor that was checked, so that replacing the file or a
// link on its path after the check substitutes nothing.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/linux/capture/kms_capture_client.h"

namespace platf::kms_capture {

  constexpr const char *helper_program = "/opt/kestrabel-private-display/current/bin/kestrabel-kms-capture";

  // The program's canonical path opened read-only after the checks; -1 with
  // errno (EACCES for any violation) otherwise. `canonical` receives the path.
  int open_verified_program(const std::filesystem::path &program, std::string &canonical);

  // Starts the program held by `program_fd` with argument list {argv0},
  // environment {"LC_ALL=C", "PATH=/usr/bin:/bin"} and `child_end` as
  // descriptor 3; the child's pid, or -1 with errno.
  pid_t spawn_program(int program_fd, const std::string &argv0, int child_end);

  // Starts the helper for the card (a character device) and has it open the
  // card; null with errno on failure.
  std::unique_ptr<client_t> start_helper(int card_fd, const std::filesystem::path &program = helper_program);

}  // namespace platf::kms_capture
