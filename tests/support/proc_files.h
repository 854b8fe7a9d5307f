// Reading /proc from tests without throwing: a process or thread can exit
// between the directory walk, the open and the read (the read then fails
// with ESRCH), which must count as "not this process", never as an error.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

  // The whole of a small /proc (or /sys) file, or nothing when it cannot be
  // opened or read to the end (the process vanished, no permission).
  std::optional<std::string> read_proc_file(const std::filesystem::path &path);

  // The entries of a /proc folder whose names are numbers (pids under /proc,
  // thread ids under /proc/<pid>/task), in ascending order; an unreadable
  // folder or an iteration error ends the list early instead of throwing.
  std::vector<pid_t> proc_numbered_entries(const std::filesystem::path &dir = "/proc");

  // One "Name:\tvalue" line of a status file, the value with leading blanks
  // trimmed; nothing when the file or the field is missing.
  std::optional<std::string> proc_status_field(const std::filesystem::path &status_path, std::string_view name);

  // State letter and parent pid from /proc/<pid>/stat.
  struct proc_stat_t {
    char state = 0;
    pid_t parent = 0;
  };
  std::optional<proc_stat_t> read_proc_stat(pid_t pid);

  // Children of `parent` that are still running (not zombies) and whose
  // NUL-separated command line contains `needle`, in ascending pid order.
  std::vector<pid_t> children_running(pid_t parent, std::string_view needle);

  // A mark of this run of the test program, put in its environment on the
  // first call ("QUILLMERE_TEST_RUN=<pid>.<start>"): every process it starts
  // afterwards inherits it, those that leave its process group or are
  // adopted by the system included, so a look for processes that checks
  // the mark finds only this run's, never those of the same program run
  // beside it. Call it before anything that snapshots the environment.
  const std::string &mark_test_run();

  // Whether the process's environment carries this run's mark.
  bool carries_test_run_mark(pid_t pid);

}  // namespace test_support
