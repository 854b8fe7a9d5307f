// The process table read from /proc: whether a process group still has a
// member that runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace proc::detail {

  struct process_entry_t {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    std::uint64_t start_ticks = 0;  // start time since boot; tells a reused pid apart
    std::string name;  // the kernel's short command name
    char state = '?';  // 'Z': ended, waiting for its parent
  };

  // Every process of the system that /proc shows (those that vanish while
  // it is read are left out).
  std::vector<process_entry_t> list_processes();

  // Whether a member of the group runs. Members that ended but that a
  // parent which never reaps (a container's first process) keeps as zombies
  // do not count.
  bool group_has_live_members(pid_t group);

  // One /proc/<pid>/stat line; false when it is not of that form.
  bool parse_stat_line(const std::string &line, process_entry_t &entry);

}  // namespace proc::detail
