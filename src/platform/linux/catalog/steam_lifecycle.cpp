// Process snapshots, path predicates, the tracker and the signal controller
// of a launched game's process tree.
#include "platform/linux/catalog/steam_lifecycle.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <set>
#include <string_view>

namespace platf::steam::lifecycle {

  namespace {

    // Reads a whole small /proc file into `out`; false when it cannot be opened.
    bool read_small_file(const char *path, std::string &out) {
      const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        return false;
      }
      out.clear();
      char buffer[4096];
      for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
          continue;
        }
        if (got <= 0) {
          ::close(fd);
          return got == 0;
        }
        out.append(buffer, static_cast<std::size_t>(got));
      }
    }

    std::filesystem::path read_link(const char *path) {
      char buffer[4096];
      const ssize_t got = ::readlink(path, buffer, sizeof buffer);
      if (got <= 0 || static_cast<std::size_t>(got) >= sizeof buffer) {
        return {};
      }
      return std::filesystem::path {std::string {buffer, static_cast<std::size_t>(got)}};
    }

    bool parse_u64(std::string_view text, std::uint64_t &out) {
      if (text.empty()) {
        return false;
      }
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
      return ec == std::errc {} && end == text.data() + text.size();
    }

    // State letter, parent pid and start time of one stat line.
    bool parse_stat(std::string_view line, char &state, std::uint64_t &parent, std::uint64_t &start) {
      const auto close = line.rfind(')');
      if (close == std::string_view::npos || line.size() - close < 3) {
        return false;
      }
      std::string_view rest = line.substr(close + 2);
      std::vector<std::string_view> fields;
      while (fields.size() < 20) {
        const auto blank = rest.find_first_not_of(' ');
        if (blank == std::string_view::npos) {
          break;
        }
        rest.remove_prefix(blank);
        const auto end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) {
          break;
        }
        rest.remove_prefix(end);
      }
      // State, parent pid, fields 5 to 21 skipped, start time.
      if (fields.size() < 20 || fields[0].size() != 1) {
        return false;
      }
      state = fields[0][0];
      return parse_u64(fields[1], parent) && parse_u64(fields[19], start);
    }

    class procfs_provider: public process_snapshot_provider {
    public:
      std::optional<process_snapshot> snapshot() override {
        return scan_procfs();
      }
    };

    class native_controller: public process_controller {
    public:
      bool signal(std::uint64_t pid, bool force) override {
        return ::kill(static_cast<pid_t>(pid), force ? SIGKILL : SIGTERM) == 0;
      }

      bool exists(std::uint64_t pid) override {
        if (::kill(static_cast<pid_t>(pid), 0) != 0) {
          return errno == EPERM;
        }
        // A process that has ended but whose parent has not reaped it yet
        // (or never will: an init that does not reap) is gone.
        std::string line;
        char state = '?';
        std::uint64_t parent = 0;
        std::uint64_t start = 0;
        const std::string path = "/proc/" + std::to_string(pid) + "/stat";
        return !(read_small_file(path.c_str(), line) && parse_stat(line, state, parent, start) && state == 'Z');
      }

      bool same_process(std::uint64_t pid, const process_info_t &recorded) override {
        if (recorded.start_time == 0) {
          return true;
        }
        const auto now = read_proc_stat(pid);
        return now && now->second == recorded.start_time;
      }

      // The pidfd pins the process before its start time is compared, so a
      // pid reused between the check and the signal cannot be hit.
      bool signal_tracked(std::uint64_t pid, const process_info_t &recorded, bool force) override {
        const int sig = force ? SIGKILL : SIGTERM;
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
        if (fd < 0) {
          if (errno != ENOSYS) {
            return false;
          }
          // A kernel without pidfds: the check and the signal as close as
          // they can be.
          return same_process(pid, recorded) && ::kill(static_cast<pid_t>(pid), sig) == 0;
        }
        const bool same = same_process(pid, recorded);
        const bool sent = same && ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0;
        ::close(fd);
        return sent;
      }

      void sleep_ms(std::int64_t milliseconds) override {
        if (milliseconds <= 0) {
          return;
        }
        timespec left {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
      }
    };

    std::size_t depth_of(std::uint64_t pid, const tracked_tree_t &tree) {
      std::set<std::uint64_t> visited;
      std::size_t depth = 0;
      auto at = pid;
      while (true) {
        const auto found = tree.processes.find(at);
        if (found == tree.processes.end() || !visited.insert(at).second) {
          return depth;
        }
        const auto parent = found->second.parent_pid;
        if (!tree.processes.contains(parent) || visited.contains(parent)) {
          return depth;
        }
        at = parent;
        ++depth;
      }
    }

  }  // namespace

  bool process_info_t::argv_within(const std::filesystem::path &directory) const {
    return std::any_of(argv.begin(), argv.end(), [&](const std::string &word) {
      return path_within(word, directory);
    });
  }

  std::optional<std::pair<std::uint64_t, std::uint64_t>> read_proc_stat(std::uint64_t pid) {
    std::string line;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    char state = '?';
    std::uint64_t parent = 0;
    std::uint64_t start = 0;
    if (!read_small_file(path.c_str(), line) || !parse_stat(line, state, parent, start)) {
      return std::nullopt;
    }
    return std::pair {parent, start};
  }

  std::optional<process_snapshot> scan_procfs() {
    DIR *dir = ::opendir("/proc");
    if (!dir) {
      return std::nullopt;
    }
    const uid_t uid = ::getuid();
    process_snapshot snapshot;
    std::string text;
    char path[64];
    while (const dirent *entry = ::readdir(dir)) {
      std::uint64_t pid = 0;
      const std::string_view name {entry->d_name};
      if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos || !parse_u64(name, pid) || pid == 0) {
        continue;
      }
      const int base = std::snprintf(path, sizeof path, "/proc/%llu", static_cast<unsigned long long>(pid));
      struct stat st {};
      if (::lstat(path, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) {
        continue;
      }
      process_info_t info;
      info.pid = pid;
      char state = '?';
      std::snprintf(path + base, sizeof path - base, "/stat");
      if (!read_small_file(path, text) || !parse_stat(text, state, info.parent_pid, info.start_time)) {
        snapshot.complete = false;
        continue;
      }
      std::snprintf(path + base, sizeof path - base, "/exe");
      info.exe = read_link(path);
      std::snprintf(path + base, sizeof path - base, "/cwd");
      info.cwd = read_link(path);
      std::snprintf(path + base, sizeof path - base, "/cmdline");
      if (read_small_file(path, text)) {
        std::size_t at = 0;
        while (at < text.size()) {
          auto end = text.find('\0', at);
          if (end == std::string::npos) {
            end = text.size();
          }
          if (end > at) {
            info.argv.emplace_back(text, at, end - at);
          }
          at = end + 1;
        }
      }
      snapshot.processes.try_emplace(pid, std::move(info));
    }
    ::closedir(dir);
    return snapshot;
  }

  std::shared_ptr<process_snapshot_provider> make_procfs_provider() {
    return std::make_shared<procfs_provider>();
  }

  std::shared_ptr<process_controller> make_native_controller() {
    return std::make_shared<native_controller>();
  }

  std::filesystem::path normalize_path(const std::filesystem::path &path) {
    if (path.empty()) {
      return {};
    }
    std::error_code ec;
    auto result = std::filesystem::weakly_canonical(path, ec);
    if (ec) {
      ec.clear();
      result = std::filesystem::absolute(path, ec);
      if (ec) {
        result = path;
      }
    }
    return result.lexically_normal();
  }

  bool path_within(const std::filesystem::path &candidate, const std::filesystem::path &directory) {
    if (candidate.empty() || directory.empty()) {
      return false;
    }
    const auto inner = normalize_path(candidate);
    const auto outer = normalize_path(directory);
    if (inner.empty() || outer.empty()) {
      return false;
    }
    auto in = inner.begin();
    for (auto out = outer.begin(); out != outer.end(); ++out, ++in) {
      // A trailing separator leaves an empty last component.
      if (out->empty() && std::next(out) == outer.end()) {
        return true;
      }
      if (in == inner.end() || in->native() != out->native()) {
        return false;
      }
    }
    return true;
  }

  bool is_steam_client_process(const std::string &path) {
    std::string name = std::filesystem::path {path}.filename().string();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
      return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    static constexpr std::string_view names[] {
      "steam", "steam.exe", "steamwebhelper", "steamwebhelper.exe", "steamservice", "steamservice.exe", "steam-runtime",
      "steam-runtime-sniper", "steam-launch-wrapper",
    };
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
  }

  void sort_children_first(std::vector<std::uint64_t> &pids, const tracked_tree_t &tree) {
    std::stable_sort(pids.begin(), pids.end(), [&](std::uint64_t a, std::uint64_t b) {
      const auto depth_a = depth_of(a, tree);
      const auto depth_b = depth_of(b, tree);
      if (depth_a != depth_b) {
        return depth_a > depth_b;
      }
      return a > b;
    });
  }

  bool still_running(const tracked_tree_t &tree, process_controller &controller, std::uint64_t pid) {
    const auto found = tree.processes.find(pid);
    if (found == tree.processes.end()) {
      return false;
    }
    return controller.same_process(pid, found->second) && controller.exists(pid);
  }

  terminate_result_t terminate_processes(const std::map<std::uint64_t, process_info_t> &candidates, process_controller &controller,
                                         const terminate_options_t &options) {
    terminate_result_t result;
    if (candidates.empty()) {
      return result;
    }
    tracked_tree_t tree;
    tree.processes = candidates;
    std::vector<std::uint64_t> pids;
    for (const auto &[pid, info] : candidates) {
      pids.push_back(pid);
    }
    sort_children_first(pids, tree);
    std::vector<std::uint64_t> signalled;
    for (const auto pid : pids) {
      const auto &recorded = candidates.at(pid);
      if (!controller.same_process(pid, recorded) || !controller.exists(pid) || !controller.signal_tracked(pid, recorded, false)) {
        ++result.skipped;
        continue;
      }
      signalled.push_back(pid);
      ++result.term;
    }
    const auto any_running = [&] {
      return std::any_of(signalled.begin(), signalled.end(), [&](std::uint64_t pid) {
        return still_running(tree, controller, pid);
      });
    };
    const std::int64_t step = std::max<std::int64_t>(options.poll_ms, 1);
    for (std::int64_t slept = 0; any_running() && slept < options.grace_ms; slept += step) {
      controller.sleep_ms(step);
    }
    for (const auto pid : signalled) {
      if (still_running(tree, controller, pid) && controller.signal_tracked(pid, candidates.at(pid), true)) {
        ++result.kill;
      }
    }
    result.complete = !any_running();
    return result;
  }

  game_tracker_t::game_tracker_t(std::shared_ptr<process_snapshot_provider> given):
      provider {given ? std::move(given) : make_procfs_provider()} {
  }

  void game_tracker_t::reset() {
    baseline = process_snapshot {};
    install_dir.clear();
    excluded_pids.clear();
    tree = tracked_tree_t {};
    started = false;
  }

}  // namespace platf::steam::lifecycle
