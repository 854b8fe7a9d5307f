// Reading /proc from tests with errors reported, not thrown.
#include "support/proc_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace test_support {

  namespace {
    // Larger than any status, stat or cmdline file a test looks at.
    constexpr std::size_t max_proc_file = 1 << 20;

    std::optional<pid_t> as_number(const std::string &name) {
      if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
      }
      return static_cast<pid_t>(std::stol(name));
    }
  }  // namespace

  std::optional<std::string> read_proc_file(const std::filesystem::path &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return std::nullopt;
    }
    std::string content;
    char buffer[4096];
    bool ok = true;
    for (;;) {
      const auto n = ::read(fd, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 || content.size() + static_cast<std::size_t>(n) > max_proc_file) {
        ok = false;
        break;
      }
      if (n == 0) {
        break;
      }
      content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok) {
      return std::nullopt;
    }
    return content;
  }

  std::vector<pid_t> proc_numbered_entries(const std::filesystem::path &dir) {
    std::vector<pid_t> numbers;
    std::error_code ec;
    std::filesystem::directory_iterator it {dir, ec};
    for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
      if (auto number = as_number(it->path().filename().string())) {
        numbers.push_back(*number);
      }
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
  }

  std::optional<std::string> proc_status_field(const std::filesystem::path &status_path, std::string_view name) {
    const auto text = read_proc_file(status_path);
    if (!text) {
      return std::nullopt;
    }
    std::string_view rest {*text};
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const auto line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end + 1);
      if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':') {
        auto value = line.substr(name.size() + 1);
        const auto start = value.find_first_not_of(" \t");
        return start == std::string_view::npos ? std::string {} : std::string {value.substr(start)};
      }
    }
    return std::nullopt;
  }

  std::optional<proc_stat_t> read_proc_stat(pid_t pid) {
    const auto stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) {
      return std::nullopt;
    }
    // The command in parentheses may itself hold ") ": the fields start
    // after the last one.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) {
      return std::nullopt;
    }
    proc_stat_t result;
    int parent = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %d", &result.state, &parent) != 2) {
      return std::nullopt;
    }
    result.parent = static_cast<pid_t>(parent);
    return result;
  }

  std::vector<pid_t> children_running(pid_t parent, std::string_view needle) {
    std::vector<pid_t> found;
    for (const auto pid : proc_numbered_entries("/proc")) {
      const auto stat = read_proc_stat(pid);
      if (!stat || stat->parent != parent || stat->state == 'Z') {
        continue;
      }
      const auto cmdline = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
      if (cmdline && cmdline->find(needle) != std::string::npos) {
        found.push_back(pid);
      }
    }
    return found;
  }

  const std::string &mark_test_run() {
    static const std::string entry = [] {
      const auto start = std::chrono::steady_clock::now().time_since_epoch().count();
      const std::string value = std::to_string(::getpid()) + "." + std::to_string(start);
      ::setenv("QUILLMERE_TEST_RUN", value.c_str(), 1);
      return "QUILLMERE_TEST_RUN=" + value;
    }();
    return entry;
  }

  bool carries_test_run_mark(pid_t pid) {
    const auto environment = read_proc_file("/proc/" + std::to_string(pid) + "/environ");
    if (!environment) {
      return false;
    }
    const std::string needle = mark_test_run() + '\0';
    return environment->starts_with(needle) || environment->find('\0' + needle) != std::string::npos;
  }

}  // namespace test_support
