// Child-process runner for tests: fork/exec with pipes, bounded in time.
#include "support/process.h"

#include "support/proc_files.h"
#include "support/process_group.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <poll.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace test_support {

  namespace {
    void set_nonblock(int fd) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }

    // The child's environment: the inherited one, less `unset`, with `env`
    // added or replacing. Built in the parent, since the child of a
    // threaded program may take no lock another thread could have held at
    // the fork (malloc's, the sanitizers' own).
    std::vector<std::string> child_environment(const process_options_t &options) {
      std::vector<std::string> result;
      for (char **entry = environ; *entry; ++entry) {
        const std::string_view text {*entry};
        const auto name = text.substr(0, text.find('='));
        const bool dropped = options.env.contains(std::string {name}) ||
                             std::find(options.unset_env.begin(), options.unset_env.end(), name) != options.unset_env.end();
        if (!dropped) {
          result.emplace_back(text);
        }
      }
      for (const auto &[k, v] : options.env) {
        result.push_back(k + "=" + v);
      }
      return result;
    }

    // execvpe searches the PATH of the process that calls it, not that of
    // the environment it is given: where the options set PATH, the program
    // is found in theirs here (empty: let execvpe search).
    std::string program_on_options_path(const std::string &name, const process_options_t &options) {
      const auto path = options.env.find("PATH");
      if (path == options.env.end() || name.find('/') != std::string::npos) {
        return {};
      }
      std::stringstream dirs {path->second};
      for (std::string dir; std::getline(dirs, dir, ':');) {
        const auto candidate = (dir.empty() ? std::string {"."} : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
          return candidate;
        }
      }
      return {};
    }

    std::vector<char *> pointers_of(std::vector<std::string> &texts) {
      std::vector<char *> result;
      for (auto &text : texts) {
        result.push_back(text.data());
      }
      result.push_back(nullptr);
      return result;
    }

    bool has_any_capability() {
      for (const char *set : {"CapPrm", "CapEff", "CapBnd"}) {
        const auto value = proc_status_field("/proc/self/status", set);
        if (value && std::strtoull(value->c_str(), nullptr, 16) != 0) {
          return true;
        }
      }
      return getuid() == 0;
    }
  }  // namespace

  pid_t spawn_logged(const std::vector<std::string> &argv, const std::string &log, spawn_options_t options) {
    std::vector<std::string> copy = argv;
    std::vector<char *> args;  // built before fork: the child only execs
    for (auto &a : copy) {
      args.push_back(a.data());
    }
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      if (options.own_group) {
        setpgid(0, 0);
      }
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (options.append ? O_APPEND : O_TRUNC), 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execvp(args[0], args.data());
      _exit(127);
    }
    if (pid > 0 && options.own_group) {
      setpgid(pid, pid);  // also here: the caller may signal the group before the child ran
      end_group_with_this_program(pid);
    }
    return pid;
  }

  namespace {
    // The read end of a pipe whose write end only this program holds (close
    // on exec, never closed): it hangs up when the program is gone.
    int lifeline_read_end() {
      static const int fd = [] {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
          return -1;
        }
        return ends[0];
      }();
      return fd;
    }
  }  // namespace

  void end_group_with_this_program(pid_t pgid) {
    const int lifeline = lifeline_read_end();
    const int leader = static_cast<int>(syscall(SYS_pidfd_open, pgid, 0));
    if (lifeline < 0 || leader < 0) {
      if (leader >= 0) {
        close(leader);
      }
      return;
    }
    // Two forks, so that init (not this program) reaps the watcher. Between
    // fork and _exit only async-signal-safe calls: the program has threads.
    const pid_t middle = fork();
    if (middle == 0) {
      if (_Fork() != 0) {
        _exit(0);
      }
      // Outside the group (the leader gone, the group id reused) the watcher
      // must not signal anything.
      if (setpgid(0, pgid) != 0) {
        _exit(0);
      }
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
        sigaction(signal, &ignore, nullptr);
      }
      // Only the pipe's read end and the leader's descriptor stay open: a
      // copy of any other pipe's write end would keep that one from hanging up.
      const unsigned low = static_cast<unsigned>(std::min(lifeline, leader));
      const unsigned high = static_cast<unsigned>(std::max(lifeline, leader));
      if (low > 0) {
        syscall(SYS_close_range, 0u, low - 1, 0u);
      }
      syscall(SYS_close_range, low + 1, high - 1, 0u);
      syscall(SYS_close_range, high + 1, ~0u, 0u);
      pollfd fds[2] {{lifeline, POLLIN, 0}, {leader, POLLIN, 0}};
      while (true) {
        if (poll(fds, 2, -1) < 0) {
          if (errno == EINTR) {
            continue;
          }
          _exit(1);
        }
        if (fds[1].revents != 0) {
          // The leader exited: the caller tears down as usual. Out of the
          // group first, so that a check for the group's processes does not
          // find the watcher (or its zombie, which init may reap late).
          setpgid(0, 0);
          _exit(0);
        }
        if (fds[0].revents != 0) {
          kill(-pgid, SIGKILL);  // the program is gone
          _exit(0);
        }
      }
    }
    close(leader);
    if (middle > 0) {
      int status = 0;
      while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  process_result_t run_process(const std::vector<std::string> &argv, const process_options_t &options) {
    if (argv.empty()) {
      throw std::invalid_argument("run_process: empty argv");
    }
    // Everything the child needs is made before the fork: a child that
    // allocated after it hung now and then in a lock a thread of the test
    // (a stand-in server starting up) held at that moment, under ASan.
    auto arg_texts = argv;
    auto args = pointers_of(arg_texts);
    auto env_texts = child_environment(options);
    auto envp = pointers_of(env_texts);
    const auto found = program_on_options_path(argv[0], options);
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
      throw std::runtime_error("run_process: pipe failed");
    }
    pid_t pid = fork();
    if (pid < 0) {
      throw std::runtime_error("run_process: fork failed");
    }
    if (pid == 0) {
      dup2(in_pipe[0], 0);
      dup2(out_pipe[1], 1);
      dup2(err_pipe[1], 2);
      // A fresh process group, so a timeout can end everything it started.
      setpgid(0, 0);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (options.cwd && chdir(options.cwd->c_str()) != 0) {
        _exit(126);
      }
      if (!found.empty()) {
        execve(found.c_str(), args.data(), envp.data());
      } else {
        execvpe(args[0], args.data(), envp.data());
      }
      dprintf(2, "run_process: exec %s: %s\n", args[0], std::strerror(errno));
      _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    set_nonblock(in_pipe[1]);
    set_nonblock(out_pipe[0]);
    set_nonblock(err_pipe[0]);

    process_result_t result;
    std::size_t written = 0;
    int in_fd = in_pipe[1];
    if (options.stdin_text.empty()) {
      close(in_fd);
      in_fd = -1;
    }
    bool out_open = true, err_open = true;
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    char buf[65536];
    while (out_open || err_open) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        result.timed_out = true;
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        break;
      }
      pollfd fds[3] {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}, {in_fd, POLLOUT, 0}};
      int n = poll(fds, 3, static_cast<int>(std::min<long long>(left, 100)));
      if (n < 0 && errno != EINTR) {
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
          ssize_t r = read(fds[i].fd, buf, sizeof buf);
          if (r > 0) {
            (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
          } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
            (i == 0 ? out_open : err_open) = false;
          }
        }
      }
      if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t w = write(in_fd, options.stdin_text.data() + written, options.stdin_text.size() - written);
        if (w > 0) {
          written += static_cast<std::size_t>(w);
        }
        if (w < 0 && errno != EAGAIN) {
          written = options.stdin_text.size();
        }
        if (written >= options.stdin_text.size()) {
          close(in_fd);
          in_fd = -1;
        }
      }
    }
    if (in_fd >= 0) {
      close(in_fd);
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
      result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.exit_code = 128 + WTERMSIG(status);
    }
    if (std::find(argv.begin(), argv.end(), quillmere_binary()) != argv.end()) {
      expect_loopback_only(result.out + result.err);
    }
    return result;
  }

  std::vector<std::string> drop_capabilities_prefix() {
    if (!has_any_capability()) {
      return {};
    }
    return {"setpriv", "--inh-caps=-all", "--ambient-caps=-all", "--bounding-set=-all",
            "--securebits=+noroot,+noroot_locked,+no_setuid_fixup,+no_setuid_fixup_locked", "--"};
  }

  std::string quillmere_binary() {
    return QUILLMERE_BINARY;
  }

  std::vector<std::string> loopback_only_options() {
    // Port 9 (discard) on loopback: nothing listens, so a request ends at
    // once with a refused connection.
    return {"update_api_url=https://127.0.0.1:9", "steam_store_asset_url=https://127.0.0.1:9"};
  }

  std::vector<std::string> quillmere_command(const std::vector<std::string> &args) {
    std::vector<std::string> argv {quillmere_binary()};
    // The host's maintenance words and its "--" commands ("--version",
    // "--creds" ...) serve nothing and read their words at fixed places;
    // anything else (a lookalike word is a configuration file) serves.
    static const std::set<std::string> words {"paths", "maintenance-help", "configure", "migrate", "authorize-commands",
                                              "reset", "driver", "status", "logs"};
    const bool serving = args.empty() || (!words.contains(args.front()) && !args.front().starts_with("--"));
    if (serving) {
      const auto options = loopback_only_options();
      argv.insert(argv.end(), options.begin(), options.end());
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  std::vector<std::string> quillmere_argv(const std::vector<std::string> &args) {
    auto argv = drop_capabilities_prefix();
    const auto command = quillmere_command(args);
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  }

  std::string outside_requests(const std::string &log) {
    // What the host logs when it asks a server: the update check's query
    // and the cover downloads, with the address they ask.
    static const std::regex request {R"((Update check: querying .* at |Steam cover download: |Couldn't download \[)(https?://)?(\[[^\]]*\]|[^/:\s\],]*))"};
    static const std::regex loopback {R"(127(\.\d{1,3}){3}|\[::1\]|localhost)", std::regex::icase};
    std::string found;
    std::istringstream lines {log};
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_search(line, m, request) && !std::regex_match(m[3].str(), loopback)) {
        found += line + "\n";
      }
    }
    return found;
  }

  void expect_loopback_only(const std::string &log) {
    const auto found = outside_requests(log);
    EXPECT_EQ(found, "") << "a host started by a test asked a server outside loopback";
  }

  std::string make_temp_dir(const std::string &tag) {
    std::string tmpl = "/tmp/quillmere-" + tag + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      throw std::runtime_error("make_temp_dir failed");
    }
    return tmpl;
  }

  temp_dir_t::temp_dir_t(const std::string &tag): path {make_temp_dir(tag)} {}

  temp_dir_t::~temp_dir_t() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }

  std::string slurp(const std::filesystem::path &path) {
    std::ifstream in {path, std::ios::binary};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

}  // namespace test_support
