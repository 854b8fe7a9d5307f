// The frame-limiter state file the MangoHud wrapper reads: a private folder
// in the runtime folder, reached only through descriptors, and a file that
// is replaced in one step.
#include "steam_launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace steam_launch {

  namespace {

    constexpr std::size_t state_max_bytes = 4096;
    constexpr int temporary_attempts = 32;

    void close_fd(int &fd) {
      if (fd >= 0) {
        ::close(fd);
      }
      fd = -1;
    }

    bool write_all(int fd, const std::string &text) {
      std::size_t done = 0;
      while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) {
          continue;
        }
        if (wrote <= 0) {
          return false;
        }
        done += static_cast<std::size_t>(wrote);
      }
      return true;
    }

  }  // namespace

  void close_state_dir(state_dir_t &dir) {
    close_fd(dir.state);
    close_fd(dir.runtime);
  }

  bool directory_is_private(int fd, uid_t uid) {
    struct stat info {};
    return fd >= 0 && ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == uid && (info.st_mode & 07777) == 0700;
  }

  int open_private_directory(int folder, const char *name, uid_t uid, bool create) {
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(folder, name, flags);
    if (fd < 0) {
      if (!create || errno != ENOENT || ::mkdirat(folder, name, 0700) != 0) {
        return -1;
      }
      fd = ::openat(folder, name, flags);
      if (fd < 0) {
        return -1;
      }
    }
    if (!directory_is_private(fd, uid)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  state_dir_t limiter_state_dir(bool create) {
    state_dir_t dir;
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') {
      return dir;
    }
    const uid_t uid = ::getuid();
    int top = ::open(runtime, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (top < 0 || !directory_is_private(top, uid)) {
      close_fd(top);
      return dir;
    }
    int quillmere = open_private_directory(top, "quillmere", uid, create);
    const int state = quillmere < 0 ? -1 : open_private_directory(quillmere, "mangohud", uid, create);
    close_fd(quillmere);
    if (state < 0) {
      close_fd(top);
      return dir;
    }
    dir.runtime = top;
    dir.state = state;
    return dir;
  }

  bool is_state_name(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos && text != "0";
  }

  std::string format_limit(std::uint32_t millihz) {
    std::string text = std::to_string(millihz / 1000);
    if (const auto fraction = millihz % 1000; fraction != 0) {
      std::string digits = std::to_string(fraction);
      digits.insert(0, 3 - digits.size(), '0');
      digits.erase(digits.find_last_not_of('0') + 1);
      text += "." + digits;
    }
    return text;
  }

  std::string write_limiter_state(const std::string &app_id, const std::string &provider, bool graph, const std::string &limit,
                                  const std::string &preset, const std::string &method) {
    if (!is_state_name(app_id)) {
      return {};
    }
    state_dir_t dir = limiter_state_dir(true);
    if (dir.state < 0) {
      return {};
    }
    const bool preset_number = preset == "1" || preset == "2" || preset == "3" || preset == "4";
    const std::string content = "version=2\nprovider=" + provider + "\nlimit=" + limit + "\npreset=" + (preset_number ? preset : "custom") +
                                "\nalways_show_graph=" + (graph ? "1" : "0") + "\nlimiter_method=" + (method == "early" ? "early" : "late") +
                                "\nowner_pid=" + std::to_string(::getpid()) +
                                "\nexpires=" + std::to_string(static_cast<long long>(::time(nullptr)) + 3600) + "\n";
    const std::string name = app_id + ".state";
    std::string result;
    int fd = -1;
    std::string temporary;
    if (content.size() <= state_max_bytes) {
      for (int attempt = 0; attempt < temporary_attempts; ++attempt) {
        temporary = name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        fd = ::openat(dir.state, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) {
          break;
        }
      }
    }
    if (fd >= 0) {
      struct stat info {};
      const bool written = write_all(fd, content) && ::fchmod(fd, 0600) == 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                           info.st_uid == ::getuid() && (info.st_mode & 07777) == 0600 && ::fsync(fd) == 0 &&
                           ::renameat(dir.state, temporary.c_str(), dir.state, name.c_str()) == 0;
      if (!written) {
        ::unlinkat(dir.state, temporary.c_str(), 0);
      } else {
        ::fsync(dir.state);
        result = std::string {std::getenv("XDG_RUNTIME_DIR")} + "/quillmere/mangohud/" + name;
      }
      close_fd(fd);
    }
    close_state_dir(dir);
    return result;
  }

  void remove_limiter_state(const std::string &app_id) {
    if (!is_state_name(app_id)) {
      return;
    }
    state_dir_t dir = limiter_state_dir(false);
    if (dir.runtime >= 0 && dir.state >= 0) {
      ::unlinkat(dir.state, (app_id + ".state").c_str(), 0);
    }
    close_state_dir(dir);
  }

}  // namespace steam_launch
