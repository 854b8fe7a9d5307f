// Steam launch command lines and their check.
#include "platform/linux/catalog/steam_commands.h"

#include <cstdlib>

namespace platf::steam {

  namespace {

    bool options_accepted(const direct_launch_options_t &o) {
      const bool limit_ok = o.limit_millihz >= 1000 && o.limit_millihz <= 1000000;
      const bool any_preset = o.preset == "custom" || o.preset == "1" || o.preset == "2" || o.preset == "3" || o.preset == "4";
      if (o.provider == "disabled") {
        if (o.limit_millihz != 0 || o.preset != "custom" || o.graph || o.method != "late" ||
            !(o.smooth || o.hdr || o.dualsense_compatibility)) {
          return false;
        }
      } else if (o.provider == "mangohud") {
        if (!limit_ok || !any_preset || (o.method != "early" && o.method != "late")) {
          return false;
        }
      } else if (o.provider == "mangohud-proton") {
        if (!limit_ok || !any_preset || o.method != "late") {
          return false;
        }
      } else if (o.provider == "proton") {
        if (!limit_ok || o.preset != "custom" || o.graph || o.method != "late") {
          return false;
        }
      } else {
        return false;
      }
      return (!o.queue || o.smooth) && (!o.wayland_hdr_compatibility || o.hdr) && (!o.dualsense_wait || o.dualsense_compatibility);
    }

    const char *bit(bool flag) {
      return flag ? "1" : "0";
    }

    std::optional<bool> parse_bit(const std::string &word) {
      if (word == "0" || word == "1") {
        return word == "1";
      }
      return std::nullopt;
    }

  }  // namespace

  bool parse_u32(std::string_view text, std::uint32_t &value) {
    if (text.empty()) {
      return false;
    }
    std::uint64_t number = 0;
    for (char c : text) {
      if (c < '0' || c > '9') {
        return false;
      }
      number = number * 10 + static_cast<std::uint64_t>(c - '0');
      if (number > 4294967295ULL) {
        return false;
      }
    }
    value = static_cast<std::uint32_t>(number);
    return true;
  }

  std::string applaunch_command(std::uint32_t app_id) {
    if (app_id == 0) {
      return {};
    }
    const char *machine_host = std::getenv("QUILLMERE_MACHINE_HOST");
    if (machine_host && *machine_host) {
      return std::string {session_exec_path} + " steam " + std::to_string(app_id);
    }
    return "steam -applaunch " + std::to_string(app_id);
  }

  std::string direct_launch_command(std::uint32_t app_id, const direct_launch_options_t &o) {
    if (!options_accepted(o)) {
      return {};
    }
    std::string line {session_exec_path};
    line += " steam-direct " + std::to_string(app_id) + " " + o.provider + " " + std::to_string(o.limit_millihz) + " " + o.preset +
            " " + bit(o.graph) + " " + o.method + " " + bit(o.smooth) + " " + bit(o.queue) + " " + bit(o.hdr) + " " +
            bit(o.wayland_hdr_compatibility) + " " + bit(o.dualsense_compatibility) + " " + bit(o.dualsense_wait);
    return line;
  }

  std::optional<std::vector<std::string>> normalize_session_command(const std::string &cmd) {
    if (cmd.empty()) {
      return std::nullopt;
    }
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < cmd.size()) {
      auto space = cmd.find(' ', start);
      if (space == start) {
        return std::nullopt;  // an empty word
      }
      words.push_back(cmd.substr(start, space == std::string::npos ? std::string::npos : space - start));
      if (space == std::string::npos) {
        break;
      }
      start = space + 1;
    }
    if (words.empty() || words[0] != session_exec_path) {
      return std::nullopt;
    }
    std::uint32_t id = 0;
    std::string rebuilt;
    if (words.size() == 3 && words[1] == "steam") {
      if (!parse_u32(words[2], id) || id == 0) {
        return std::nullopt;
      }
      rebuilt = std::string {session_exec_path} + " steam " + std::to_string(id);
    } else if (words.size() == 14 && words[1] == "steam-direct") {
      direct_launch_options_t o;
      if (!parse_u32(words[2], id) || id == 0 || !parse_u32(words[4], o.limit_millihz)) {
        return std::nullopt;
      }
      std::optional<bool> flags[7];
      const std::size_t flag_words[] {6, 8, 9, 10, 11, 12, 13};
      for (std::size_t i = 0; i < 7; ++i) {
        flags[i] = parse_bit(words[flag_words[i]]);
        if (!flags[i]) {
          return std::nullopt;
        }
      }
      o.provider = words[3];
      o.preset = words[5];
      o.graph = *flags[0];
      o.method = words[7];
      o.smooth = *flags[1];
      o.queue = *flags[2];
      o.hdr = *flags[3];
      o.wayland_hdr_compatibility = *flags[4];
      o.dualsense_compatibility = *flags[5];
      o.dualsense_wait = *flags[6];
      rebuilt = direct_launch_command(id, o);
    } else {
      return std::nullopt;
    }
    if (rebuilt != cmd) {
      return std::nullopt;
    }
    words.erase(words.begin());
    return words;
  }

}  // namespace platf::steam
