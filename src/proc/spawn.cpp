// Command lines started as child processes (posix_spawn, no shell).
#include "proc/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "foundation/logging.h"

namespace proc {

  namespace {

    bool is_separator(char c) {
      return c == ' ' || c == '\t';
    }

    bool is_quote(char c) {
      return c == '"' || c == '\'';
    }

    // The first executable regular file named `word` in the host's PATH.
    std::optional<std::string> find_in_path(const std::string &word) {
      const char *path = std::getenv("PATH");
      if (!path) {
        return std::nullopt;
      }
      std::string_view rest {path};
      while (true) {
        auto colon = rest.find(':');
        std::string dir {rest.substr(0, colon)};
        if (dir.empty()) {
          dir = ".";
        }
        std::string candidate = dir + "/" + word;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
          return candidate;
        }
        if (colon == std::string_view::npos) {
          return std::nullopt;
        }
        rest.remove_prefix(colon + 1);
      }
    }

    // Frees the spawn attributes and file actions on every way out.
    struct spawn_setup_t {
      posix_spawn_file_actions_t actions;
      posix_spawnattr_t attr;
      bool actions_ok = false;
      bool attr_ok = false;

      spawn_setup_t() {
        actions_ok = posix_spawn_file_actions_init(&actions) == 0;
        attr_ok = posix_spawnattr_init(&attr) == 0;
      }

      ~spawn_setup_t() {
        if (actions_ok) {
          posix_spawn_file_actions_destroy(&actions);
        }
        if (attr_ok) {
          posix_spawnattr_destroy(&attr);
        }
      }

      spawn_setup_t(const spawn_setup_t &) = delete;
      spawn_setup_t &operator=(const spawn_setup_t &) = delete;
    };

  }  // namespace

  std::optional<std::vector<std::string>> split_command_line(const std::string &cmd) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    for (std::size_t i = 0; i < cmd.size(); ++i) {
      char c = cmd[i];
      if (c == '\\') {
        if (i + 1 >= cmd.size()) {
          return std::nullopt;
        }
        char next = cmd[++i];
        if (next == 'n') {
          word += '\n';
        } else if (next == '\\' || is_quote(next) || is_separator(next)) {
          word += next;
        } else {
          return std::nullopt;
        }
      } else if (is_quote(c)) {
        quoted = !quoted;
      } else if (is_separator(c) && !quoted) {
        if (!word.empty()) {
          words.push_back(std::move(word));
        }
        word.clear();
      } else {
        word += c;
      }
    }
    if (!word.empty()) {
      words.push_back(std::move(word));
    }
    return words;
  }

  void spawn_command(std::optional<child_process_t> &out, const std::string &cmd, const std::filesystem::path &working_dir,
                     const environment_t &env, std::FILE *output, std::error_code &ec, std::int32_t *process_group) {
    ec.clear();
    out.reset();
    auto words = split_command_line(cmd);
    if (!words || words->empty()) {
      ec = std::make_error_code(std::errc::invalid_argument);
      return;
    }
    std::string program = words->front();
    if (program.find('/') == std::string::npos) {
      auto found = find_in_path(program);
      if (!found) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return;
      }
      program = *found;
    }

    auto envp = platf::build_environment_block(env);
    std::vector<char *> argv;
    argv.push_back(program.data());
    for (std::size_t i = 1; i < words->size(); ++i) {
      argv.push_back((*words)[i].data());
    }
    argv.push_back(nullptr);

    spawn_setup_t setup;
    if (!setup.actions_ok || !setup.attr_ok) {
      ec = std::make_error_code(std::errc::invalid_argument);
      return;
    }
    auto *actions = &setup.actions;
    int rc = posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (output) {
      int fd = ::fileno(output);
      rc = rc ? rc : posix_spawn_file_actions_adddup2(actions, fd, STDOUT_FILENO);
      rc = rc ? rc : posix_spawn_file_actions_adddup2(actions, fd, STDERR_FILENO);
    } else {
      rc = rc ? rc : posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null", O_WRONLY | O_CREAT, 0660);
      rc = rc ? rc : posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_WRONLY | O_CREAT, 0660);
    }
    if (!working_dir.empty()) {
      rc = rc ? rc : posix_spawn_file_actions_addchdir_np(actions, working_dir.c_str());
    }
    // Nothing of the host's own descriptors (sockets, state files) leaks.
    rc = rc ? rc : posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);

    // The child starts with default signal handling and nothing blocked,
    // whatever the spawning thread had.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (process_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      rc = rc ? rc : posix_spawnattr_setpgroup(&setup.attr, 0);
    }
    rc = rc ? rc : posix_spawnattr_setsigdefault(&setup.attr, &all);
    rc = rc ? rc : posix_spawnattr_setsigmask(&setup.attr, &none);
    rc = rc ? rc : posix_spawnattr_setflags(&setup.attr, flags);
    if (rc != 0) {
      ec = std::make_error_code(std::errc::invalid_argument);
      return;
    }

    pid_t pid = -1;
    rc = posix_spawn(&pid, program.c_str(), actions, &setup.attr, argv.data(), envp.envp());
    if (rc != 0) {
      ec = std::error_code {rc, std::system_category()};
      return;
    }
    if (process_group) {
      *process_group = pid;
    }
    out = child_process_t {pid};
  }

  std::filesystem::path resolve_command_target(const std::string &cmd) {
    auto words = split_command_line(cmd);
    if (!words || words->empty()) {
      QM_LOG(error) << "Unable to parse command: " << cmd;
      return {};
    }
    const auto &first = words->front();
    QM_LOG(debug) << "Parsed target [" << first << "] from command [" << cmd << "]";
    if (first.find("://") != std::string::npos) {
      return {};
    }
    std::filesystem::path program;
    if (first.starts_with('/')) {
      program = first;
    } else if (auto found = find_in_path(first)) {
      program = *found;
    } else {
      QM_LOG(error) << "Unable to find executable [" << first << "]. Is it in your PATH?";
      return {};
    }
    QM_LOG(debug) << "Resolved target [" << first << "] to path [" << program << "]";
    return program.parent_path();
  }

}  // namespace proc
