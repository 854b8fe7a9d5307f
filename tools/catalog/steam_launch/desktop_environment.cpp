// The fixed environment the launcher rebuilds from the user account and the
// session's runtime folder, refusing anything that is not an ordinary
// desktop login.
#include "steam_launch.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <utility>

namespace steam_launch {

  namespace {

    std::optional<std::string> inherited(const char *name) {
      const char *value = std::getenv(name);
      return value ? std::optional<std::string> {value} : std::nullopt;
    }

  }  // namespace

  bool desktop_environment() {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (uid == 0 || uid != ::geteuid() || gid == 0 || gid != ::getegid()) {
      return false;
    }
    const passwd *account = ::getpwuid(uid);
    if (!account || !account->pw_name || !account->pw_dir || account->pw_name[0] == '\0' || account->pw_dir[0] != '/' ||
        !is_printable_text(account->pw_name, 64) || !is_printable_text(account->pw_dir, 4095)) {
      return false;
    }
    const std::string user {account->pw_name};
    const std::string home {account->pw_dir};
    const std::string runtime = "/run/user/" + std::to_string(uid);
    struct stat info {};
    if (::lstat(runtime.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != uid || (info.st_mode & 07777) != 0700) {
      return false;
    }
    const auto wayland = inherited("WAYLAND_DISPLAY");
    const auto display = inherited("DISPLAY");
    const auto xauthority = inherited("XAUTHORITY");
    if (!wayland || !is_printable_text(wayland->c_str(), 79) || (display && !is_printable_text(display->c_str(), 79)) ||
        (xauthority && (!is_printable_text(xauthority->c_str(), 4095) || xauthority->empty() || xauthority->front() != '/'))) {
      return false;
    }
    if (::clearenv() != 0) {
      return false;
    }
    const std::pair<const char *, std::string> table[] {
      {"HOME", home},
      {"USER", user},
      {"LOGNAME", user},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"LANG", "C.UTF-8"},
      {"SHELL", "/bin/sh"},
      {"XDG_CONFIG_HOME", home + "/.config"},
      {"XDG_DATA_HOME", home + "/.local/share"},
      {"XDG_RUNTIME_DIR", runtime},
      {"PIPEWIRE_RUNTIME_DIR", runtime},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime + "/bus"},
      {"XDG_SESSION_TYPE", "wayland"},
      {"WAYLAND_DISPLAY", *wayland},
    };
    for (const auto &[name, value] : table) {
      if (::setenv(name, value.c_str(), 1) != 0) {
        return false;
      }
    }
    if (display && ::setenv("DISPLAY", display->c_str(), 1) != 0) {
      return false;
    }
    return !xauthority || ::setenv("XAUTHORITY", xauthority->c_str(), 1) == 0;
  }

}  // namespace steam_launch
