// The host program running as a child for a whole test: output into files
// of its folder, its own process group, stopped with SIGTERM (and killed
// when it does not end).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace test_support {

  struct host_process_options_t {
    std::map<std::string, std::string> env;  // added to the inherited environment
    std::vector<std::string> unset_env;  // removed from it
    bool stdin_pipe = false;  // standard input from write_line (else /dev/null)
    // Standard output into a pipe that stdout_fd() reads (else the file
    // "stdout", which out() reads).
    bool stdout_pipe = false;
  };

  class host_process_t {
  public:
    // argv as quillmere_argv makes it; CONFIGURATION_DIRECTORY is `dir`,
    // which also holds the files "stdout" and "stderr".
    host_process_t(const std::vector<std::string> &argv, const std::string &dir, const host_process_options_t &options = {});
    ~host_process_t();
    host_process_t(const host_process_t &) = delete;
    host_process_t &operator=(const host_process_t &) = delete;

    // SIGTERM, then the exit code; -1 when it had to be killed or died by a
    // signal.
    int stop(std::chrono::seconds limit = std::chrono::seconds {30});

    // The exit code once it ended by itself within the limit, else -1 (and
    // it keeps running).
    int wait_exit(std::chrono::seconds limit);

    bool alive() const;
    pid_t pid() const { return pid_; }

    // One line on the standard input (with stdin_pipe); false when it
    // cannot be written.
    bool write_line(const std::string &line);
    // The read end of the standard output pipe (stdout_pipe), -1 once closed.
    int stdout_fd() const { return stdout_fd_; }
    // Closes it, as a reader that exits would.
    void close_stdout();
    std::string out() const;
    std::string err() const;

    // For failure messages: whether the host still runs, else its exit
    // status or the signal that ended it, then the last lines of its
    // standard output and error.
    std::string report() const;

    // Waits until the output holds `text`; false at the limit or when the
    // host ended.
    bool wait_output(const std::string &text, std::chrono::seconds limit = std::chrono::seconds {30}) const;

  private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    bool reaped_ = false;
    int exit_code_ = -1;
    std::string end_;  // how it ended, once reaped
    std::string dir_;
  };

}  // namespace test_support
