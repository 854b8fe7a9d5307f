// Loading and comparing the desktop-session snapshot.
#include "session_snapshot.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "trusted_file.h"

namespace session_broker {

  namespace {

    constexpr std::size_t max_state_size = 8192;

    bool copy_text(std::string_view value, char *field, std::size_t size, bool may_be_empty) {
      if (value.size() + 1 > size || (!may_be_empty && value.empty()) ||
          !is_clean_text(value.data(), value.size())) {
        return false;
      }
      std::memcpy(field, value.data(), value.size());
      field[value.size()] = 0;
      return true;
    }

    bool is_session_id(const char *text) {
      for (const char *p = text; *p; ++p) {
        const char c = *p;
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_')) {
          return false;
        }
      }
      return true;
    }

    bool is_wayland_name(std::string_view text) {
      constexpr std::string_view prefix = "wayland-";
      return text.size() > prefix.size() && text.substr(0, prefix.size()) == prefix &&
             all_digits(text.substr(prefix.size()));
    }

    bool is_x_display(std::string_view text) {
      if (text.size() < 2 || text[0] != ':') {
        return false;
      }
      text.remove_prefix(1);
      const auto dot = text.find('.');
      if (dot == std::string_view::npos) {
        return all_digits(text);
      }
      return all_digits(text.substr(0, dot)) && all_digits(text.substr(dot + 1));
    }

    enum key_e { k_session, k_generation, k_role, k_user, k_uid, k_gid, k_home, k_runtime, k_display, k_xdisplay,
                 k_xauthority, k_groups, key_count };

    constexpr std::string_view key_names[key_count] = {"session", "generation", "role", "user", "uid", "gid",
                                                       "home", "runtime", "display", "xdisplay", "xauthority",
                                                       "groups"};

    bool parse_groups(std::string_view text, broker_session &s) {
      s.group_count = 0;
      std::size_t start = 0;
      while (true) {
        const auto comma = text.find(',', start);
        const auto item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        std::uint64_t v = 0;
        if (!parse_decimal(item, 4294967295ull, v) || v == 0 || s.group_count == max_session_groups) {
          return false;
        }
        s.groups[s.group_count++] = static_cast<std::uint32_t>(v);
        if (comma == std::string_view::npos) {
          return true;
        }
        start = comma + 1;
      }
    }

    bool set_value(key_e key, std::string_view value, broker_session &s, std::uint64_t generation) {
      std::uint64_t number = 0;
      switch (key) {
        case k_session:
          return copy_text(value, s.session, sizeof s.session, false);
        case k_role:
          return copy_text(value, s.role, sizeof s.role, false);
        case k_user:
          return copy_text(value, s.user, sizeof s.user, false);
        case k_home:
          return copy_text(value, s.home, sizeof s.home, false);
        case k_runtime:
          return copy_text(value, s.runtime, sizeof s.runtime, false);
        case k_display:
          return copy_text(value, s.display, sizeof s.display, false);
        case k_xdisplay:
          return copy_text(value, s.xdisplay, sizeof s.xdisplay, true);
        case k_xauthority:
          return copy_text(value, s.xauthority, sizeof s.xauthority, true);
        case k_generation:
          if (!parse_decimal(value, UINT64_MAX, number) || number == 0 || number != generation) {
            return false;
          }
          s.generation = number;
          return true;
        case k_uid:
        case k_gid:
          if (!parse_decimal(value, 4294967295ull, number) || number == 0) {
            return false;
          }
          (key == k_uid ? s.uid : s.gid) = static_cast<std::uint32_t>(number);
          return true;
        case k_groups:
          return parse_groups(value, s);
        default:
          return false;
      }
    }

    bool fail(int error) {
      errno = error;
      return false;
    }

    // The user database must name the same account, and the system's group
    // list must be exactly the file's.
    bool matches_system(const broker_session &s) {
      passwd entry {};
      passwd *found = nullptr;
      std::string buffer(16384, '\0');
      if (::getpwuid_r(s.uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        return false;
      }
      if (std::strcmp(entry.pw_name, s.user) != 0 || entry.pw_gid != s.gid || !entry.pw_dir ||
          std::strcmp(entry.pw_dir, s.home) != 0) {
        return false;
      }
      gid_t system_groups[max_session_groups];
      int count = static_cast<int>(max_session_groups);
      if (::getgrouplist(s.user, s.gid, system_groups, &count) < 0 || count < 0 ||
          static_cast<std::size_t>(count) != s.group_count) {
        return false;
      }
      std::uint32_t file_groups[max_session_groups];
      std::copy(s.groups, s.groups + s.group_count, file_groups);
      std::sort(file_groups, file_groups + s.group_count);
      std::sort(system_groups, system_groups + count);
      for (std::size_t i = 0; i < s.group_count; ++i) {
        if (i && file_groups[i] == file_groups[i - 1]) {
          return false;
        }
        if (file_groups[i] != system_groups[i]) {
          return false;
        }
      }
      return true;
    }

  }  // namespace

  bool is_greeter(const broker_session &snapshot) {
    return std::strcmp(snapshot.role, "greeter") == 0;
  }

  bool broker_load_session(broker_session &s, gid_t service_gid, std::uint64_t generation, const char *path) {
    std::memset(&s, 0, sizeof s);
    std::string content;
    if (!read_trusted_file(path, service_gid, max_state_size, content)) {
      return false;
    }
    bool seen[key_count] = {};
    std::string_view rest {content};
    while (!rest.empty()) {
      const auto newline = rest.find('\n');
      auto line = rest.substr(0, newline);
      rest = newline == std::string_view::npos ? std::string_view {} : rest.substr(newline + 1);
      if (const auto cr = line.find('\r'); cr != std::string_view::npos) {
        line = line.substr(0, cr);
      }
      const auto equals = line.find('=');
      if (equals == std::string_view::npos) {
        return fail(EINVAL);
      }
      const auto name = line.substr(0, equals);
      const auto value = line.substr(equals + 1);
      int key = 0;
      while (key < key_count && key_names[key] != name) {
        ++key;
      }
      if (key == key_count || seen[key] || !set_value(static_cast<key_e>(key), value, s, generation)) {
        return fail(EINVAL);
      }
      seen[key] = true;
    }
    for (bool b : seen) {
      if (!b) {
        return fail(EINVAL);
      }
    }
    if (!is_session_id(s.session)) {
      return fail(EINVAL);
    }
    const bool greeter = is_greeter(s);
    if (!greeter && std::strcmp(s.role, "desktop") != 0) {
      return fail(EINVAL);
    }
    if (!matches_system(s)) {
      return fail(EPERM);
    }
    if ("/run/user/" + std::to_string(s.uid) != s.runtime) {
      return fail(EPERM);
    }
    if (!is_wayland_name(s.display)) {
      return fail(EPERM);
    }
    if ((s.xdisplay[0] && !is_x_display(s.xdisplay)) || (!greeter && (!s.xdisplay[0] || !s.xauthority[0]))) {
      return fail(EPERM);
    }
    return true;
  }

  bool same_session(const broker_session &a, const broker_session &b) {
    if (a.generation != b.generation || a.uid != b.uid || a.gid != b.gid || a.group_count != b.group_count) {
      return false;
    }
    const auto text_equal = [](const char *x, const char *y) { return std::strcmp(x, y) == 0; };
    if (!text_equal(a.session, b.session) || !text_equal(a.role, b.role) || !text_equal(a.user, b.user) ||
        !text_equal(a.home, b.home) || !text_equal(a.runtime, b.runtime) || !text_equal(a.display, b.display) ||
        !text_equal(a.xdisplay, b.xdisplay) || !text_equal(a.xauthority, b.xauthority)) {
      return false;
    }
    std::uint32_t x[max_session_groups];
    std::uint32_t y[max_session_groups];
    std::copy(a.groups, a.groups + a.group_count, x);
    std::copy(b.groups, b.groups + b.group_count, y);
    std::sort(x, x + a.group_count);
    std::sort(y, y + b.group_count);
    return std::equal(x, x + a.group_count, y);
  }

}  // namespace session_broker
