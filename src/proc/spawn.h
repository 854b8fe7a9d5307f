// Starting a command line as a child process of the host: the words of the
// line, the program found on the host's PATH, the given environment as the
// child's whole environment, optionally as leader of a new process group.
// On a machine host (QUILLMERE_MACHINE_HOST set) the line goes unsplit to
// quillmere-session-exec with the checked launch metadata instead.
//
//   std::error_code ec;
//   std::optional<proc::child_process_t> child;
//   std::int32_t group = -1;
//   proc::spawn_command(child, "game --fast", "/opt/game", env, nullptr, ec, &group);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "proc/environment.h"

namespace proc {

  // A started child; the caller waits for it or hands it on.
  struct child_process_t {
    pid_t pid = -1;
  };

  // Words of a command line: blanks and tabs separate, single and double
  // quotes group, a backslash escapes a backslash, quote or separator and
  // turns "n" into a line feed. Empty words are dropped. Nothing for an
  // ill-formed escape.
  std::optional<std::vector<std::string>> split_command_line(const std::string &cmd);

  // Why a person would read the line's quotes otherwise than
  // split_command_line does, in words that say how to write it; empty when
  // they agree. The splitter takes both quote kinds as one, so a quote of
  // the other kind inside a quoted stretch ends it (a shell would keep it).
  std::string command_line_quote_problem(const std::string &cmd);

  // Starts `cmd` without a shell. Standard input is /dev/null; output and
  // errors go to `output`, or to /dev/null; no other descriptor is open.
  // `working_dir` empty: the host's current folder (not used on a machine
  // host). With `process_group` the child leads a new group whose id is
  // stored there. On failure `ec` is set and `out` stays empty; nothing is
  // logged but a refused metadata value.
  void spawn_command(std::optional<child_process_t> &out, const std::string &cmd, const std::filesystem::path &working_dir,
                     const environment_t &env, std::FILE *output, std::error_code &ec, std::int32_t *process_group);

  // The folder of the command's program, or an empty path.
  std::filesystem::path resolve_command_target(const std::string &cmd);

  // Why a command cannot start in `folder`, in words that name the folder
  // ("The working folder /x does not exist"); empty when the host may enter
  // it, and on a machine host, where the desktop session's own account
  // starts the command and the folder is not applied.
  std::string working_folder_problem(const std::filesystem::path &folder);

  // The folder a relative working folder is taken from: the host's own
  // current folder. None on a machine host, where the folder is not
  // applied, or when the current folder cannot be read.
  std::optional<std::filesystem::path> working_folder_base();

}  // namespace proc
