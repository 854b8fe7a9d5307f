// quillmere-kwin-session-environment: runs in KWin's user unit, finds the
// KWin process of the same control group, checks the display values from
// its command line against the file system and publishes them to the
// user's service manager and bus through dbus-update-activation-environment.
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

  constexpr char tool[] = "/usr/bin/dbus-update-activation-environment";

  enum class mode_e { desktop, greeter };

  struct published_t {
    std::string socket;
    std::string xdisplay;
    std::string xauthority;
  };

  std::optional<std::string> read_small(const std::string &path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        ::close(fd);
        if (n < 0) {
          return std::nullopt;
        }
        return text;
      }
      text.append(buffer, static_cast<std::size_t>(n));
      if (text.size() > limit) {
        ::close(fd);
        return std::nullopt;
      }
    }
  }

  // The unified-hierarchy path of a process, checked.
  std::optional<std::string> cgroup_of(const std::string &pid) {
    const auto text = read_small("/proc/" + pid + "/cgroup", 65536);
    if (!text) {
      return std::nullopt;
    }
    std::size_t start = 0;
    while (start < text->size()) {
      std::size_t end = text->find('\n', start);
      if (end == std::string::npos) {
        end = text->size();
      }
      if (text->compare(start, 4, "0::/") == 0) {
        const auto path = text->substr(start + 3, end - start - 3);
        if (path.empty() || path.size() > 4095 || path.find("/../") != std::string::npos || path == "/.." ||
            (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0)) {
          return std::nullopt;
        }
        return path;
      }
      start = end + 1;
    }
    return std::nullopt;
  }

  bool all_digits(const std::string &text, std::size_t from) {
    if (from >= text.size()) {
      return false;
    }
    for (std::size_t i = from; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') {
        return false;
      }
    }
    return true;
  }

  bool valid_socket_name(const std::string &name) {
    return name.rfind("wayland-", 0) == 0 && all_digits(name, 8);
  }

  bool valid_xdisplay(const std::string &display) {
    if (display.size() < 2 || display[0] != ':') {
      return false;
    }
    const auto dot = display.find('.');
    if (dot == std::string::npos) {
      return all_digits(display, 1);
    }
    return all_digits(display.substr(0, dot), 1) && all_digits(display, dot + 1);
  }

  std::optional<uid_t> real_uid_of(const std::string &pid) {
    const auto status = read_small("/proc/" + pid + "/status", 65536);
    if (!status) {
      return std::nullopt;
    }
    const auto at = status->find("\nUid:");
    if (at == std::string::npos) {
      return std::nullopt;
    }
    char *end = nullptr;
    const unsigned long uid = std::strtoul(status->c_str() + at + 5, &end, 10);
    if (end == status->c_str() + at + 5) {
      return std::nullopt;
    }
    return static_cast<uid_t>(uid);
  }

  bool is_kwin(const std::string &pid) {
    char target[4096];
    const ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target);
    if (n >= 0) {
      return static_cast<std::size_t>(n) < sizeof target && std::string(target, static_cast<std::size_t>(n)) ==
                                                               "/usr/bin/kwin_wayland";
    }
    if (errno != EACCES && errno != EPERM) {
      return false;
    }
    const auto comm = read_small("/proc/" + pid + "/comm", 64);
    return comm && *comm == "kwin_wayland\n";
  }

  // The one KWin process of the caller's uid in `group`; empty when there is
  // none or more than one.
  std::string find_kwin(const std::string &group, uid_t uid) {
    DIR *proc = ::opendir("/proc");
    if (!proc) {
      return {};
    }
    std::string found;
    int count = 0;
    const std::string self = std::to_string(::getpid());
    while (const dirent *entry = ::readdir(proc)) {
      const std::string name = entry->d_name;
      if (!all_digits(name, 0) || name.size() > 10 || std::strtoull(name.c_str(), nullptr, 10) < 2 ||
          std::strtoull(name.c_str(), nullptr, 10) > 2147483647ull || name == self) {
        continue;
      }
      const auto their_group = cgroup_of(name);
      if (!their_group || *their_group != group) {
        continue;
      }
      const auto their_uid = real_uid_of(name);
      if (!their_uid || *their_uid != uid || !is_kwin(name)) {
        continue;
      }
      found = name;
      ++count;
    }
    ::closedir(proc);
    return count == 1 ? found : std::string {};
  }

  bool read_arguments(const std::string &pid, published_t &out) {
    const auto cmdline = read_small("/proc/" + pid + "/cmdline", 65536);
    if (!cmdline || cmdline->empty() || cmdline->back() != '\0') {
      return false;
    }
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < cmdline->size()) {
      const auto end = cmdline->find('\0', start);
      args.push_back(cmdline->substr(start, end - start));
      start = end + 1;
    }
    struct option_t {
      const char *name;
      std::string *value;
      std::size_t max;
      bool seen;
    } options[] = {{"--socket", &out.socket, 63, false},
                   {"--xwayland-display", &out.xdisplay, 63, false},
                   {"--xwayland-xauthority", &out.xauthority, 4095, false}};
    for (std::size_t i = 1; i < args.size(); ++i) {
      for (auto &option : options) {
        if (args[i] != option.name) {
          continue;
        }
        if (option.seen || i + 1 >= args.size()) {
          return false;
        }
        option.seen = true;
        *option.value = args[++i];
        if (option.value->empty() || option.value->size() > option.max) {
          return false;
        }
        break;
      }
    }
    return true;
  }

  bool is_socket_of(const std::string &path, uid_t uid) {
    struct stat st {};
    return path.size() <= 4095 && ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == uid;
  }

  // 0700, with the group-execute bit allowed.
  bool private_folder(const struct stat &st, uid_t uid) {
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 07777 & ~S_IXGRP) == 0700;
  }

  // The greeter's one Wayland socket in the runtime folder.
  bool find_greeter_socket(const std::string &runtime, uid_t uid, std::string &socket) {
    const int fd = ::open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !private_folder(st, uid)) {
      if (fd >= 0) {
        ::close(fd);
      }
      return false;
    }
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return false;
    }
    int count = 0;
    bool ok = true;
    while (const dirent *entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (!valid_socket_name(name)) {
        continue;
      }
      struct stat entry_st {};
      if (::fstatat(fd, name.c_str(), &entry_st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(entry_st.st_mode) ||
          entry_st.st_uid != uid) {
        ok = false;
        break;
      }
      socket = name;
      ++count;
    }
    ::closedir(dir);
    return ok && count == 1;
  }

  bool safe_parent(const char *path) {
    struct stat st {};
    return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  }

  bool valid_xauthority(const std::string &path, const std::string &runtime, uid_t uid) {
    if (path.size() <= runtime.size() + 1 || path.compare(0, runtime.size(), runtime) != 0 ||
        path[runtime.size()] != '/') {
      return false;
    }
    const auto name = path.substr(runtime.size() + 1);
    if (name.size() <= 6 || name.compare(0, 6, "xauth_") != 0) {
      return false;
    }
    for (unsigned char c : name) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
        return false;
      }
    }
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
  }

  std::optional<std::pair<mode_e, published_t>> attempt(uid_t uid, const std::string &runtime) {
    const auto group = cgroup_of(std::to_string(::getpid()));
    if (!group) {
      return std::nullopt;
    }
    const auto unit = group->substr(group->rfind('/') + 1);
    mode_e mode;
    if (unit == "plasma-kwin_wayland.service") {
      mode = mode_e::desktop;
    } else if (unit == "plasma-login-kwin_wayland.service") {
      mode = mode_e::greeter;
    } else {
      return std::nullopt;
    }
    const auto kwin = find_kwin(*group, uid);
    published_t values;
    if (kwin.empty() || !read_arguments(kwin, values)) {
      return std::nullopt;
    }
    if ((!values.socket.empty() && !valid_socket_name(values.socket)) ||
        values.xdisplay.empty() != values.xauthority.empty() ||
        (!values.xdisplay.empty() && !valid_xdisplay(values.xdisplay))) {
      return std::nullopt;
    }
    if (mode == mode_e::desktop) {
      if (values.socket.empty() || values.xdisplay.empty()) {
        return std::nullopt;
      }
    } else {
      if (!values.xdisplay.empty()) {
        return std::nullopt;
      }
      if (values.socket.empty() && !find_greeter_socket(runtime, uid, values.socket)) {
        return std::nullopt;
      }
    }
    struct stat st {};
    if (runtime != "/run/user/" + std::to_string(uid) || !safe_parent("/run") || !safe_parent("/run/user") ||
        ::lstat(runtime.c_str(), &st) != 0 || !private_folder(st, uid) ||
        !is_socket_of(runtime + "/" + values.socket, uid)) {
      return std::nullopt;
    }
    if (!values.xdisplay.empty() && !valid_xauthority(values.xauthority, runtime, uid)) {
      return std::nullopt;
    }
    return std::pair {mode, values};
  }

}  // namespace

int main() {
  const uid_t uid = ::getuid();
  if (uid == 0 || ::geteuid() != uid || ::getegid() != ::getgid()) {
    std::fputs("quillmere-kwin-session-environment: refusing privileged execution\n", stderr);
    return 1;
  }
  const char *runtime_env = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime_env || !*runtime_env) {
    if (::setenv("XDG_RUNTIME_DIR", ("/run/user/" + std::to_string(uid)).c_str(), 1) != 0) {
      return 1;
    }
  }
  const std::string runtime = std::getenv("XDG_RUNTIME_DIR");

  std::optional<std::pair<mode_e, published_t>> found;
  for (int i = 0; i < 50 && !found; ++i) {
    if (i > 0) {
      timespec delay {0, 100 * 1000000L};
      ::nanosleep(&delay, nullptr);
    }
    found = attempt(uid, runtime);
  }
  if (!found) {
    std::fputs("quillmere-kwin-session-environment: KWin did not publish valid display credentials\n", stderr);
    return 1;
  }
  const auto &values = found->second;
  std::vector<const char *> argv {"dbus-update-activation-environment", "--systemd", "WAYLAND_DISPLAY"};
  ::setenv("WAYLAND_DISPLAY", values.socket.c_str(), 1);
  if (!values.xdisplay.empty()) {
    ::setenv("DISPLAY", values.xdisplay.c_str(), 1);
    ::setenv("XAUTHORITY", values.xauthority.c_str(), 1);
    argv.push_back("DISPLAY");
    argv.push_back("XAUTHORITY");
  }
  argv.push_back(nullptr);
  const char *bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + runtime + "/bus").c_str(), 1);
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    std::perror("quillmere-kwin-session-environment: dbus-update-activation-environment");
    return 1;
  }
  // The tool must not hang the compositor's start.
  ::alarm(5);
  ::execv(tool, const_cast<char *const *>(argv.data()));
  std::perror("quillmere-kwin-session-environment: dbus-update-activation-environment");
  return 1;
}
