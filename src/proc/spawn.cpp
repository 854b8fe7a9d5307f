// Command lines started as child processes (posix_spawn, no shell).
#include "proc/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <iomanip>
#include <cstdlib>
#include <string_view>

#include "foundation/exec_signals.h"
#include "foundation/logging.h"
#include "foundation/utility.h"
#include "platform/linux/catalog/steam_commands.h"
#include "proc/detail/programs.h"

namespace proc {

  namespace {

    bool is_separator(char c) {
      return c == ' ' || c == '\t';
    }

    bool is_quote(char c) {
      return c == '"' || c == '\'';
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


    // What a metadata value may hold.
    enum class metadata_kind_e {
      text,
      unsigned_number,
      signed_number,
      positive_decimal,
      boolean_word,
      audio_configuration,
      status,
      zero_or_one,
    };

    struct metadata_row_t {
      std::string_view name;
      metadata_kind_e kind;
      std::size_t longest;
    };

    using enum metadata_kind_e;

    // The launch variables a machine host hands to the session broker, in
    // the order they are passed.
    constexpr metadata_row_t launch_metadata[] {
      {"MARROWBY_APP_ID", unsigned_number, 10},
      {"MARROWBY_APP_NAME", text, 4096},
      {"MARROWBY_CLIENT_WIDTH", unsigned_number, 10},
      {"MARROWBY_CLIENT_HEIGHT", unsigned_number, 10},
      {"MARROWBY_CLIENT_FPS", positive_decimal, 17},
      {"MARROWBY_CLIENT_HDR", boolean_word, 5},
      {"MARROWBY_CLIENT_GCMAP", signed_number, 11},
      {"MARROWBY_CLIENT_HOST_AUDIO", boolean_word, 5},
      {"MARROWBY_CLIENT_ENABLE_SOPS", boolean_word, 5},
      {"MARROWBY_CLIENT_AUDIO_CONFIGURATION", audio_configuration, 3},
      {"MARROWBY_CLIENT_AUDIO_SURROUND_PARAMS", text, 128},
      {"VELTRA_APP_ID", unsigned_number, 10},
      {"VELTRA_APP_NAME", text, 4096},
      {"VELTRA_APP_UUID", text, 128},
      {"VELTRA_APP_STATUS", status, 11},
      {"VELTRA_CLIENT_UUID", text, 128},
      {"VELTRA_CLIENT_NAME", text, 1024},
      {"VELTRA_CLIENT_WIDTH", unsigned_number, 10},
      {"VELTRA_CLIENT_HEIGHT", unsigned_number, 10},
      {"VELTRA_CLIENT_RENDER_WIDTH", unsigned_number, 10},
      {"VELTRA_CLIENT_RENDER_HEIGHT", unsigned_number, 10},
      {"VELTRA_CLIENT_SCALE_FACTOR", unsigned_number, 10},
      {"VELTRA_CLIENT_FPS", unsigned_number, 10},
      {"VELTRA_CLIENT_HDR", boolean_word, 5},
      {"VELTRA_CLIENT_GCMAP", signed_number, 11},
      {"VELTRA_CLIENT_HOST_AUDIO", boolean_word, 5},
      {"VELTRA_CLIENT_ENABLE_SOPS", boolean_word, 5},
      {"VELTRA_CLIENT_AUDIO_CONFIGURATION", audio_configuration, 3},
      {"VELTRA_CLIENT_AUDIO_SURROUND_PARAMS", text, 128},
      {"PROTON_KEEP_SONY_AUDIO_ENDPOINT_VISIBLE", zero_or_one, 1},
      {"PROTON_SONY_WINDOWS_DEVICE_NAMES", zero_or_one, 1},
    };

    constexpr std::size_t metadata_total_limit = 16384;

    bool all_digits(std::string_view text) {
      return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    }

    bool value_allowed(std::string_view value, const metadata_row_t &row) {
      if (value.size() > row.longest) {
        return false;
      }
      for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7F) {
          return false;
        }
      }
      const std::string text {value};
      switch (row.kind) {
        case metadata_kind_e::text:
          return true;
        case metadata_kind_e::unsigned_number:
          return all_digits(value) && util::decimal_at_most(text.c_str(), 4294967295ULL);
        case metadata_kind_e::signed_number: {
          const bool negative = value.starts_with('-');
          const std::string digits = negative ? text.substr(1) : text;
          return all_digits(digits) && util::decimal_at_most(digits.c_str(), negative ? 2147483648ULL : 2147483647ULL);
        }
        case metadata_kind_e::positive_decimal: {
          auto point = value.find('.');
          auto whole = value.substr(0, point);
          if (!all_digits(whole) || whole.size() > 10 || !util::decimal_at_most(std::string {whole}.c_str(), 4294967295ULL)) {
            return false;
          }
          if (point != std::string_view::npos) {
            auto fraction = value.substr(point + 1);
            if (!all_digits(fraction) || fraction.size() > 6) {
              return false;
            }
          }
          return value.find_first_not_of("0.") != std::string_view::npos;
        }
        case metadata_kind_e::boolean_word:
          return value == "true" || value == "false";
        case metadata_kind_e::audio_configuration:
          return value == "2.0" || value == "5.1" || value == "7.1";
        case metadata_kind_e::status:
          return value == "STARTING" || value == "RUNNING" || value == "RESUMING" || value == "PAUSING" || value == "TERMINATING";
        case metadata_kind_e::zero_or_one:
          return value == "0" || value == "1";
      }
      return false;
    }

    const boost_process_shim::env_entry<char> *find_entry(const environment_t &env, std::string_view name) {
      for (const auto &entry : env) {
        if (entry.name == name) {
          return &entry;
        }
      }
      return nullptr;
    }

    bool wayland_hdr_launch(const environment_t &env) {
      const auto *hdr = find_entry(env, "MARROWBY_CLIENT_HDR");
      const auto *wsi = find_entry(env, "ENABLE_HDR_WSI");
      return hdr && hdr->value == "true" && wsi && wsi->value == "1";
    }

    // "NAME=value" for every allow-listed variable of `env`; false (after
    // one error line) when a value or the total breaks the rules.
    bool append_launch_metadata(const environment_t &env, std::vector<std::string> &args) {
      std::size_t total = 0;
      for (const auto &row : launch_metadata) {
        const auto *entry = find_entry(env, row.name);
        if (!entry || (entry->value.empty() && row.kind != metadata_kind_e::text)) {
          continue;
        }
        std::string argument = std::string {row.name} + "=" + entry->value;
        total += argument.size() + 1;
        if (!value_allowed(entry->value, row) || total > metadata_total_limit) {
          QM_LOG(error) << "Invalid session launch metadata: " << row.name;
          return false;
        }
        args.push_back(std::move(argument));
      }
      return true;
    }

    // Starts the main command of an application: the leader of a new
    // process group and a child subreaper, so that what it starts and
    // abandons (a double fork, a setsid child) stays its descendant and can
    // be ended with it. posix_spawn cannot make a subreaper, hence fork.
    // Only async-signal-safe calls happen in the child.
    int spawn_group_leader(pid_t &pid, const char *program, char *const argv[], char *const envp[], int output_fd, const char *folder) {
      int report[2];
      if (::pipe2(report, O_CLOEXEC) != 0) {
        return errno;
      }
      sigset_t all;
      sigset_t previous;
      sigfillset(&all);
      // No signal handler of the host may run in the child before exec.
      pthread_sigmask(SIG_SETMASK, &all, &previous);
      pid = ::fork();
      if (pid == 0) {
        int error = 0;
        if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
          error = errno;
        }
        const int in = error ? -1 : ::open("/dev/null", O_RDONLY);
        if (!error && (in < 0 || ::dup2(in, STDIN_FILENO) < 0)) {
          error = errno;
        }
        if (!error && output_fd >= 0) {
          if (::dup2(output_fd, STDOUT_FILENO) < 0 || ::dup2(output_fd, STDERR_FILENO) < 0) {
            error = errno;
          }
        } else if (!error) {
          const int out = ::open("/dev/null", O_WRONLY | O_CREAT, 0660);
          const int err = ::open("/dev/null", O_WRONLY | O_CREAT, 0660);
          if (out < 0 || err < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
            error = errno;
          }
        }
        if (!error && folder && ::chdir(folder) != 0) {
          error = errno;
        }
        if (!error) {
          // Nothing of the host's own descriptors leaks into the program.
          ::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
          // Until here every signal stayed blocked, so no handler of the
          // host ran in the child.
          util::reset_signals_before_exec();
          ::execve(program, argv, envp);
          error = errno;
        }
        while (::write(report[1], &error, sizeof error) < 0 && errno == EINTR) {
        }
        ::_exit(127);
      }
      const int fork_error = pid < 0 ? errno : 0;
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      ::close(report[1]);
      if (fork_error) {
        ::close(report[0]);
        return fork_error;
      }
      // Also here: a signal to the group right after the start must not miss it.
      ::setpgid(pid, pid);
      int error = 0;
      ssize_t got;
      while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
      }
      ::close(report[0]);
      if (got == static_cast<ssize_t>(sizeof error)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return error ? error : EINVAL;
      }
      return 0;
    }

  }  // namespace

  namespace detail {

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


  }  // namespace detail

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

  std::string command_line_quote_problem(const std::string &cmd) {
    char open = 0;  // the quote that began the quoted stretch; 0: none
    for (std::size_t i = 0; i < cmd.size(); ++i) {
      const char c = cmd[i];
      if (c == '\\') {
        ++i;  // escaped, as the splitter takes it
      } else if (is_quote(c)) {
        if (open == 0) {
          open = c;
        } else if (c == open) {
          open = 0;
        } else {
          return std::string {"puts one kind of quote inside the other ("} + c + " inside " + open +
                 "), and the host, which splits a command line into words without a shell, takes both kinds as one: the inner quote ends "
                 "the quoted part. Use one kind of quote only (a backslash before a quote makes it part of the word), or write the "
                 "command in a script file and give its path";
        }
      }
    }
    return {};
  }

  void spawn_command(std::optional<child_process_t> &out, const std::string &cmd, const std::filesystem::path &working_dir,
                     const environment_t &env, std::FILE *output, std::error_code &ec, std::int32_t *process_group) {
    ec.clear();
    out.reset();
    std::string program;
    std::vector<std::string> args;
    const bool machine_host = std::getenv("QUILLMERE_MACHINE_HOST") != nullptr;
    if (machine_host) {
      // The service never starts a user program itself: the session broker
      // runs it in the desktop session, with only the checked metadata.
      if (cmd.empty()) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return;
      }
      program = detail::session_exec_program();
      if (auto words = platf::steam::normalize_session_command(cmd)) {
        args = std::move(*words);
      } else {
        args.push_back(wayland_hdr_launch(env) ? "app-wayland-hdr" : "app");
        args.push_back(cmd);
        if (!append_launch_metadata(env, args)) {
          ec = std::make_error_code(std::errc::invalid_argument);
          return;
        }
      }
    } else {
      auto words = split_command_line(cmd);
      if (!words || words->empty()) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return;
      }
      program = words->front();
      if (program.find('/') == std::string::npos) {
        auto found = detail::find_in_path(program);
        if (!found) {
          ec = std::make_error_code(std::errc::no_such_file_or_directory);
          return;
        }
        program = *found;
      }
      args.assign(words->begin() + 1, words->end());
    }

    auto envp = platf::build_environment_block(env);
    std::vector<char *> argv;
    argv.push_back(program.data());
    for (auto &arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    if (process_group) {
      pid_t pid = -1;
      const int output_fd = output ? ::fileno(output) : -1;
      const bool change_folder = !machine_host && !working_dir.empty();
      if (const int error = spawn_group_leader(pid, program.c_str(), argv.data(), envp.envp(), output_fd, change_folder ? working_dir.c_str() : nullptr)) {
        ec = std::error_code {error, std::system_category()};
        return;
      }
      *process_group = pid;
      out = child_process_t {pid};
      return;
    }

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
    if (!machine_host && !working_dir.empty()) {
      rc = rc ? rc : posix_spawn_file_actions_addchdir_np(actions, working_dir.c_str());
    }
    // Nothing of the host's own descriptors (sockets, state files) leaks.
    rc = rc ? rc : posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);

    // The child starts with default signal handling and nothing blocked,
    // whatever the spawning thread had.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    // sigfillset leaves out the two signals glibc keeps for itself (32, 33),
    // and posix_spawn then sets them to ignored in the child, which its exec
    // hands on to the program. Its default set is used as it stands, so
    // their bits go in directly: signal n is bit n - 1 of the first word.
    all.__val[0] |= 3UL << 31;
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
      // The line may carry secrets: the error names only its start.
      QM_LOG(error) << "Unable to parse command: " << cmd.substr(0, cmd.find_first_of(" \t")) << (cmd.find_first_of(" \t") == std::string::npos ? "" : " ...");
      QM_LOG(debug) << "Unparsable command line: [" << cmd << "]";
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
    } else if (auto found = detail::find_in_path(first)) {
      program = *found;
    } else {
      QM_LOG(error) << "Unable to find executable [" << first << "]. Is it in your PATH?";
      return {};
    }
    QM_LOG(debug) << "Resolved target [" << first << "] to path [" << std::quoted(program.string(), '"', '&') << "]";
    return program.parent_path();
  }

  std::optional<std::filesystem::path> working_folder_base() {
    if (std::getenv("QUILLMERE_MACHINE_HOST") != nullptr) {
      return std::nullopt;
    }
    std::error_code ec;
    auto folder = std::filesystem::current_path(ec);
    return ec ? std::nullopt : std::optional {std::move(folder)};
  }

  std::string working_folder_problem(const std::filesystem::path &folder) {
    if (folder.empty() || std::getenv("QUILLMERE_MACHINE_HOST") != nullptr) {
      return {};
    }
    const auto named = "The working folder " + folder.string();
    std::error_code ec;
    const auto status = std::filesystem::status(folder, ec);
    if (!std::filesystem::exists(status)) {
      return named + " does not exist";
    }
    if (!std::filesystem::is_directory(status)) {
      return named + " is not a folder";
    }
    if (::access(folder.c_str(), X_OK) != 0) {
      return named + " may not be entered by the host";
    }
    return {};
  }

}  // namespace proc
