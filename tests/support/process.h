// Runs a program as a child with a bounded time, capturing its output: the
// tests drive the real binaries through it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

  struct process_result_t {
    int exit_code = -1;  // exit status, or 128 + signal when killed
    bool timed_out = false;
    std::string out;
    std::string err;
  };

  struct process_options_t {
    std::map<std::string, std::string> env;  // added to (or replacing in) the inherited environment
    std::vector<std::string> unset_env;
    std::string stdin_text;
    std::chrono::milliseconds timeout {std::chrono::seconds {30}};
    std::optional<std::string> cwd;
  };

  // Runs argv[0] (searched in PATH) and waits for it, at most options.timeout
  // (then it is killed with SIGKILL).
  process_result_t run_process(const std::vector<std::string> &argv, const process_options_t &options = {});

  // Starts argv[0] (searched in PATH) without waiting, its standard output
  // and error going to `log` (appended, or the file started afresh); with
  // `own_group` in a process group of its own, whose id is the returned pid.
  // -1 when fork failed; the caller stops and reaps the child.
  struct spawn_options_t {
    bool own_group = false;
    bool append = false;
  };
  pid_t spawn_logged(const std::vector<std::string> &argv, const std::string &log, spawn_options_t options = {});

  // The prefix that starts a program with no capabilities at all (the state the
  // host accepts when started by root): empty when the caller has none.
  std::vector<std::string> drop_capabilities_prefix();

  // Path of the built host program.
  std::string quillmere_binary();

  // The options that keep a host a test starts on loopback: every outside
  // address the program knows (the update check, the Steam store's cover
  // server) at a loopback port that answers nothing. A test that gives one
  // of them itself overrides it (the later option wins).
  std::vector<std::string> loopback_only_options();

  // The host program, then loopback_only_options() unless args asks for a
  // maintenance word or a --command (which serve nothing and take their
  // words at fixed places), then args.
  std::vector<std::string> quillmere_command(const std::vector<std::string> &args);

  // argv that starts the host without capabilities: quillmere_command(args).
  // Every host a test starts goes through one of the two.
  std::vector<std::string> quillmere_argv(const std::vector<std::string> &args);

  // The lines of a host's log that name a request to an address outside
  // loopback; empty when there are none.
  std::string outside_requests(const std::string &log);

  // A test failure for each such line: a host a test starts never reaches
  // outside loopback.
  void expect_loopback_only(const std::string &log);

  // A fresh private temporary folder, removed by the caller (or left for inspection).
  std::string make_temp_dir(const std::string &tag);

  // A fresh private temporary folder that goes with its owner.
  class temp_dir_t {
  public:
    explicit temp_dir_t(const std::string &tag);
    ~temp_dir_t();
    temp_dir_t(const temp_dir_t &) = delete;
    temp_dir_t &operator=(const temp_dir_t &) = delete;
    const std::string path;
  };

  // The whole file; empty when it cannot be read.
  std::string slurp(const std::filesystem::path &path);

}  // namespace test_support
