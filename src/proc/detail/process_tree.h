// The processes an application started, found through /proc: what its
// process group holds and what descends from its first process, including
// what moved to a group or session of its own.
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

  // The members of `group` and every descendant of `leader`, from one listing.
  std::vector<process_entry_t> application_processes(const std::vector<process_entry_t> &all, pid_t leader, pid_t group);

  // Those of `known` that still run (same pid, same start time, not a zombie).
  std::vector<process_entry_t> still_running(const std::vector<process_entry_t> &known);

  // Whether a member of the group runs. Members that ended but that a
  // parent which never reaps (a container's first process) keeps as zombies
  // do not count.
  bool group_has_live_members(pid_t group);

  // One /proc/<pid>/stat line; false when it is not of that form.
  bool parse_stat_line(const std::string &line, process_entry_t &entry);

}  // namespace proc::detail
