// Steam launch command lines and their check.
#include "platform/linux/catalog/steam_commands.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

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

  std::string shell_quote(std::string_view text) {
    std::string out {"'"};
    for (char c : text) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out.push_back(c);
      }
    }
    out.push_back('\'');
    return out;
  }

  std::string rungameid_uri(std::uint32_t app_id) {
    return app_id == 0 ? std::string {} : "steam://rungameid/" + std::to_string(app_id);
  }

  std::string quote_launch_arguments(std::string_view arguments) {
    std::string out;
    std::string word;
    bool in_word = false;
    bool quoted = false;
    const auto finish = [&] {
      if (in_word) {
        if (!out.empty()) {
          out.push_back(' ');
        }
        out += shell_quote(word);
      }
      word.clear();
      in_word = false;
    };
    for (char c : arguments) {
      if (c == '"') {
        quoted = !quoted;
        in_word = true;
      } else if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
        finish();
      } else {
        word.push_back(c);
        in_word = true;
      }
    }
    finish();
    return out;
  }

  std::string launch_command(const game_t &game) {
    if (game.app_id == 0 || game.launch_executable.empty()) {
      return applaunch_command(game.app_id);
    }
    const std::string n = std::to_string(game.app_id);
    const auto q = [](const std::filesystem::path &path) {
      return shell_quote(path.native());
    };
    std::string wrapper = "/usr/bin/quillmere-mangohud";
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      const auto sibling = self.parent_path() / "quillmere-mangohud";
      if (sibling != std::filesystem::path {"/usr/bin/quillmere-mangohud"} && std::filesystem::is_regular_file(sibling, ec) &&
          ::access(sibling.c_str(), X_OK) == 0) {
        wrapper = q(sibling);
      }
    }
    std::string k = wrapper + " --appid " + n + " -- env SteamAppId=" + n + " SteamGameId=" + n + " ";
    if (game.launch_oslist == "windows") {
      if (game.compat_data_dir.empty() || game.compat_tool_dir.empty() || game.compat_runtime_dir.empty() || game.steam_client_dir.empty()) {
        return applaunch_command(game.app_id);
      }
      const auto library = game.library_path / "steamapps";
      const auto client = game.steam_client_dir / "steamapps";
      const auto shader = library / "shadercache" / n;
      std::string libraries = library.native();
      if (client != library) {
        libraries += ":" + client.native();
      }
      const std::string tools = game.compat_tool_dir.native() + ":" + game.compat_runtime_dir.native();
      k += "STEAM_COMPAT_APP_ID=" + n + " SteamOverlayGameId=" + n + " ";
      k += "STEAM_COMPAT_DATA_PATH=" + q(game.compat_data_dir) + " ";
      k += "STEAM_COMPAT_CLIENT_INSTALL_PATH=" + q(game.steam_client_dir) + " ";
      k += "STEAM_COMPAT_INSTALL_PATH=" + q(game.install_dir) + " ";
      k += "STEAM_COMPAT_LIBRARY_PATHS=" + shell_quote(libraries) + " ";
      k += "STEAM_COMPAT_TOOL_PATHS=" + shell_quote(tools) + " ";
      k += "STEAM_COMPAT_MOUNTS=" + shell_quote(tools) + " ";
      k += "STEAM_COMPAT_SHADER_PATH=" + q(shader) + " ";
      k += "STEAM_COMPAT_MEDIA_PATH=" + q(shader / "fozmediav1") + " ";
      k += "STEAM_COMPAT_TRANSCODED_MEDIA_PATH=" + q(shader) + " ";
      k += "DXVK_STATE_CACHE_PATH=" + q(shader / "DXVK_state_cache") + " ";
      k += "__GL_SHADER_DISK_CACHE_PATH=" + q(shader / "nvidiav1") + " ";
      k += "__GL_SHADER_DISK_CACHE_APP_NAME=steamapp_shader_cache ";
      k += "__GL_SHADER_DISK_CACHE_READ_ONLY_APP_NAME=" + shell_quote("steam_shader_cache;steamapp_merged_shader_cache") + " ";
      k += "__GL_SHADER_DISK_CACHE_SKIP_CLEANUP=1 ";
      k += q(game.compat_runtime_dir / "_v2-entry-point") + " --verb=waitforexitandrun -- " + q(game.compat_tool_dir / "proton") +
           " waitforexitandrun " + q(game.launch_executable);
    } else {
      k += q(game.launch_executable);
    }
    // The cache's arguments are data, not shell text: only the user's own
    // launch options below are.
    if (!game.launch_arguments.empty()) {
      const auto words = quote_launch_arguments(game.launch_arguments);
      if (!words.empty()) {
        k += " " + words;
      }
    }
    std::string c;
    if (game.launch_options.empty()) {
      c = k;
    } else if (const auto marker = game.launch_options.find("%command%"); marker != std::string::npos) {
      c = game.launch_options;
      c.replace(marker, 9, k);
    } else {
      c = k + " " + game.launch_options;
    }
    return "/bin/sh -c " + shell_quote(c);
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
