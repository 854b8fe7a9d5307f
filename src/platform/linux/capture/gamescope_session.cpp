// Reading and checking the gamescope session environment. Every failure
// yields no result and no log line: the callers decide what it means.
#include "platform/linux/capture/gamescope_session.h"

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/services.h"

namespace platf::gamescope_session {

  namespace {
    class fd_t {
    public:
      explicit fd_t(int fd): fd_ {fd} {}
      ~fd_t() {
        if (fd_ >= 0) {
          ::close(fd_);
        }
      }
      fd_t(const fd_t &) = delete;
      fd_t &operator=(const fd_t &) = delete;
      int get() const { return fd_; }

    private:
      int fd_;
    };

    bool valid_x_display(std::string_view value) {
      if (value.size() < 2 || value[0] != ':') {
        return false;
      }
      std::size_t i = 1;
      auto digits = [&] {
        std::size_t start = i;
        while (i < value.size() && value[i] >= '0' && value[i] <= '9') {
          ++i;
        }
        return i > start;
      };
      if (!digits()) {
        return false;
      }
      if (i == value.size()) {
        return true;
      }
      if (value[i] != '.') {
        return false;
      }
      ++i;
      return digits() && i == value.size();
    }
  }  // namespace

  std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks {" \t\r"};
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
      return {};
    }
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
  }

  bool valid_socket_name(std::string_view name) {
    if (name.empty() || name.size() > 107 || name == "." || name == "..") {
      return false;
    }
    for (char c : name) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                      c == '_';
      if (!ok) {
        return false;
      }
    }
    return true;
  }

  std::optional<std::string> read_environment_file(const char *runtime_dir) {
    if (!runtime_dir || runtime_dir[0] != '/') {
      return std::nullopt;
    }

    fd_t dir {::open(runtime_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (dir.get() < 0) {
      return std::nullopt;
    }
    struct stat dir_stat {};
    if (::fstat(dir.get(), &dir_stat) != 0 || !S_ISDIR(dir_stat.st_mode) || dir_stat.st_uid != ::geteuid()) {
      return std::nullopt;
    }

    fd_t file {::openat(dir.get(), "gamescope-environment", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (file.get() < 0) {
      return std::nullopt;
    }
    struct stat file_stat {};
    if (::fstat(file.get(), &file_stat) != 0 || !S_ISREG(file_stat.st_mode) || file_stat.st_uid != ::geteuid() ||
        file_stat.st_size > static_cast<off_t>(max_environment_size)) {
      return std::nullopt;
    }

    std::string text;
    char chunk[4096];
    while (true) {
      const auto n = ::read(file.get(), chunk, sizeof(chunk));
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return std::nullopt;
      }
      if (n == 0) {
        break;
      }
      text.append(chunk, static_cast<std::size_t>(n));
      // The file may have grown since fstat.
      if (text.size() > max_environment_size) {
        return std::nullopt;
      }
    }
    return text;
  }

  std::optional<environment_t> parse_environment(std::string_view text) {
    if (text.size() > max_environment_size || text.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }

    environment_t env;
    std::size_t start = 0;
    while (start <= text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string_view::npos) {
        end = text.size();
      }
      auto line = trim(text.substr(start, end - start));
      start = end + 1;

      if (line.size() > 6 && line.substr(0, 7) == "export ") {
        line = trim(line.substr(7));
      }
      const auto eq = line.find('=');
      if (line.empty() || eq == std::string_view::npos) {
        continue;
      }
      const auto key = trim(line.substr(0, eq));
      std::optional<std::string> *slot = nullptr;
      if (key == "GAMESCOPE_WAYLAND_DISPLAY") {
        slot = &env.gamescope_wayland_display;
      } else if (key == "DISPLAY") {
        slot = &env.display;
      } else {
        continue;
      }

      auto value = trim(line.substr(eq + 1));
      if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      if (value.empty() || slot->has_value()) {
        return std::nullopt;
      }
      for (char c : value) {
        if (std::iscntrl(static_cast<unsigned char>(c))) {
          return std::nullopt;
        }
      }
      *slot = std::string {value};
    }

    if (env.gamescope_wayland_display && !valid_socket_name(*env.gamescope_wayland_display)) {
      return std::nullopt;
    }
    if (env.display && !valid_x_display(*env.display)) {
      return std::nullopt;
    }
    return env;
  }

  std::optional<std::string> wayland_display() {
    auto *environment = services::process_environment();
    if (auto name = environment->get("GAMESCOPE_WAYLAND_DISPLAY"); name && valid_socket_name(*name)) {
      return name;
    }
    const auto runtime_dir = environment->get("XDG_RUNTIME_DIR");
    auto text = read_environment_file(runtime_dir ? runtime_dir->c_str() : nullptr);
    if (!text) {
      return std::nullopt;
    }
    auto env = parse_environment(*text);
    if (!env || !env->gamescope_wayland_display) {
      return std::nullopt;
    }
    return env->gamescope_wayland_display;
  }

}  // namespace platf::gamescope_session
