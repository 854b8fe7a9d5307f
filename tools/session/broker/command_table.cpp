// Command words, their argument forms and the programs they run.
#include "command_table.h"

#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "trusted_file.h"

namespace session_broker {

  namespace {

    constexpr char kscreen_doctor[] = "/usr/bin/kscreen-doctor";
    constexpr char display_power[] = "/usr/libexec/kestrabel/quillmere-display-power";
    constexpr char pactl[] = "/usr/bin/pactl";
    constexpr char parec[] = "/usr/bin/parec";
    constexpr char steam[] = "/usr/bin/steam";
    constexpr char lutris[] = "/usr/bin/lutris";
    constexpr char steam_launch[] = "/usr/libexec/kestrabel/quillmere-steam-launch";
    constexpr char provider_scan[] = "/usr/libexec/kestrabel/quillmere-provider-scan";
    constexpr std::size_t max_allowlist_size = 1048576;

    constexpr std::array<std::string_view, 8> channel_names {
      "front-left", "front-right", "front-center", "lfe", "rear-left", "rear-right", "side-left", "side-right"};

    bool in_range(std::string_view text, std::uint64_t low, std::uint64_t high) {
      std::uint64_t v = 0;
      return parse_decimal(text, high, v) && v >= low;
    }

    bool clean(std::string_view text) {
      return is_clean_text(text.data(), text.size());
    }

    bool one_of(std::string_view text, std::initializer_list<std::string_view> words) {
      return std::find(words.begin(), words.end(), text) != words.end();
    }

    // "0,1" for 2 channels becomes "front-left,front-right".
    bool channel_map(std::string_view text, std::uint64_t channels, std::string &names) {
      names.clear();
      std::size_t start = 0;
      for (std::uint64_t i = 0; i < channels; ++i) {
        const auto comma = text.find(',', start);
        const bool last = i + 1 == channels;
        if (last != (comma == std::string_view::npos)) {
          return false;
        }
        const auto item = text.substr(start, last ? std::string_view::npos : comma - start);
        std::uint64_t index = 0;
        if (!parse_decimal(item, 7, index) || index >= channels) {
          return false;
        }
        if (i) {
          names += ',';
        }
        names += channel_names[index];
        start = comma + 1;
      }
      return true;
    }

    // Environment value types of the application allowlist.
    enum class value_e { text, u32, s32, positive_decimal, boolean, layout, status, flag };

    struct env_key_t {
      std::string_view key;
      value_e type;
      std::size_t max;
    };

    constexpr env_key_t env_keys[] = {
      {"MARROWBY_APP_ID", value_e::u32, 10},
      {"MARROWBY_APP_NAME", value_e::text, 4096},
      {"MARROWBY_CLIENT_WIDTH", value_e::u32, 10},
      {"MARROWBY_CLIENT_HEIGHT", value_e::u32, 10},
      {"MARROWBY_CLIENT_FPS", value_e::positive_decimal, 17},
      {"MARROWBY_CLIENT_HDR", value_e::boolean, 5},
      {"MARROWBY_CLIENT_GCMAP", value_e::s32, 11},
      {"MARROWBY_CLIENT_HOST_AUDIO", value_e::boolean, 5},
      {"MARROWBY_CLIENT_ENABLE_SOPS", value_e::boolean, 5},
      {"MARROWBY_CLIENT_AUDIO_CONFIGURATION", value_e::layout, 3},
      {"MARROWBY_CLIENT_AUDIO_SURROUND_PARAMS", value_e::text, 128},
      {"VELTRA_APP_ID", value_e::u32, 10},
      {"VELTRA_APP_NAME", value_e::text, 4096},
      {"VELTRA_APP_UUID", value_e::text, 128},
      {"VELTRA_APP_STATUS", value_e::status, 11},
      {"VELTRA_CLIENT_UUID", value_e::text, 128},
      {"VELTRA_CLIENT_NAME", value_e::text, 1024},
      {"VELTRA_CLIENT_WIDTH", value_e::u32, 10},
      {"VELTRA_CLIENT_HEIGHT", value_e::u32, 10},
      {"VELTRA_CLIENT_RENDER_WIDTH", value_e::u32, 10},
      {"VELTRA_CLIENT_RENDER_HEIGHT", value_e::u32, 10},
      {"VELTRA_CLIENT_SCALE_FACTOR", value_e::u32, 10},
      {"VELTRA_CLIENT_FPS", value_e::u32, 10},
      {"VELTRA_CLIENT_HDR", value_e::boolean, 5},
      {"VELTRA_CLIENT_GCMAP", value_e::s32, 11},
      {"VELTRA_CLIENT_HOST_AUDIO", value_e::boolean, 5},
      {"VELTRA_CLIENT_ENABLE_SOPS", value_e::boolean, 5},
      {"VELTRA_CLIENT_AUDIO_CONFIGURATION", value_e::layout, 3},
      {"VELTRA_CLIENT_AUDIO_SURROUND_PARAMS", value_e::text, 128},
      {"PROTON_KEEP_SONY_AUDIO_ENDPOINT_VISIBLE", value_e::flag, 1},
      {"PROTON_SONY_WINDOWS_DEVICE_NAMES", value_e::flag, 1},
    };

    bool positive_decimal(std::string_view text) {
      const auto dot = text.find('.');
      const auto whole = text.substr(0, dot);
      if (whole.empty() || whole.size() > 10 || !in_range(whole, 0, 4294967295ull)) {
        return false;
      }
      bool nonzero = whole.find_first_not_of('0') != std::string_view::npos;
      if (dot != std::string_view::npos) {
        const auto fraction = text.substr(dot + 1);
        if (fraction.empty() || fraction.size() > 6 || !all_digits(fraction)) {
          return false;
        }
        nonzero = nonzero || fraction.find_first_not_of('0') != std::string_view::npos;
      }
      return nonzero;
    }

    bool signed32(std::string_view text) {
      if (!text.empty() && text[0] == '-') {
        return in_range(text.substr(1), 0, 2147483648ull);
      }
      return in_range(text, 0, 2147483647ull);
    }

    bool value_has_type(std::string_view value, value_e type) {
      switch (type) {
        case value_e::text:
          return true;
        case value_e::u32:
          return in_range(value, 0, 4294967295ull);
        case value_e::s32:
          return signed32(value);
        case value_e::positive_decimal:
          return positive_decimal(value);
        case value_e::boolean:
          return one_of(value, {"true", "false"});
        case value_e::layout:
          return one_of(value, {"2.0", "5.1", "7.1"});
        case value_e::status:
          return one_of(value, {"STARTING", "RUNNING", "RESUMING", "PAUSING", "TERMINATING"});
        case value_e::flag:
          return one_of(value, {"0", "1"});
      }
      return false;
    }

    bool bit(const std::string &v) {
      return v == "0" || v == "1";
    }

    // POSIX shell splitting of the first word; false when there is none.
    bool first_shell_word(const std::string &command, std::string &word) {
      word.clear();
      std::size_t i = 0;
      while (i < command.size() && command[i] == ' ') {
        ++i;
      }
      for (; i < command.size() && command[i] != ' '; ++i) {
        const char c = command[i];
        if (c == '\'') {
          const auto close = command.find('\'', i + 1);
          if (close == std::string::npos) {
            return false;
          }
          word.append(command, i + 1, close - i - 1);
          i = close;
        } else if (c == '"') {
          ++i;
          for (; i < command.size() && command[i] != '"'; ++i) {
            if (command[i] == '\\' && i + 1 < command.size() &&
                std::strchr("\"$\\`", command[i + 1]) != nullptr) {
              ++i;
            }
            word += command[i];
          }
          if (i == command.size()) {
            return false;
          }
        } else if (c == '\\') {
          if (i + 1 == command.size()) {
            return false;
          }
          word += command[++i];
        } else {
          word += c;
        }
      }
      return !word.empty() && word.size() < 4096;
    }

    bool executable_file(const std::string &path) {
      struct stat st {};
      return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
    }

    command_t rejected() {
      return {};
    }

    command_t refused() {
      command_t c;
      c.outcome = outcome_e::refused;
      return c;
    }

    command_t runs(const char *program, std::vector<std::string> argv) {
      command_t c;
      c.outcome = outcome_e::run;
      c.program = program;
      c.argv = std::move(argv);
      return c;
    }

    command_t unit(const char *program, std::vector<std::string> argv) {
      auto c = runs(program, std::move(argv));
      c.outcome = outcome_e::unit;
      return c;
    }

    bool starts_with(const std::string &text, std::string_view prefix) {
      return text.size() >= prefix.size() && std::string_view {text}.substr(0, prefix.size()) == prefix;
    }

    command_t app_command(const std::vector<std::string> &argv, const broker_session &s, gid_t service_gid,
                          const char *allowlist) {
      const bool hdr = argv[1] == "app-wayland-hdr";
      const std::size_t entries = argv.size() > 3 ? argv.size() - 3 : 0;
      if (!broker_validate_app_environment(entries, entries ? &argv[3] : nullptr)) {
        return refused();
      }
      if (argv.size() < 3 || is_greeter(s)) {
        return rejected();
      }
      const auto &command = argv[2];
      command_t c;
      if (auto url = broker_big_picture_url(command); !url.empty()) {
        c = unit(steam_launch, {steam_launch, "--big-picture", url});
      } else {
        std::string workdir;
        if (!broker_find_allowed_command(s.role, command, service_gid, workdir, allowlist)) {
          return rejected();
        }
        c = unit("/bin/sh", {"/bin/sh", "-c", "--", command});
        c.workdir = std::move(workdir);
        c.hdr = hdr;
      }
      c.environment.assign(argv.begin() + 3, argv.end());
      return c;
    }

  }  // namespace

  bool valid_display_setting(const std::string &setting) {
    if (setting.empty() || setting.size() > 512 || !clean(setting)) {
      return false;
    }
    // Rotation is among the forms: a restore that changes it must not be refused.
    static const char pattern[] =
      "^output\\.[A-Za-z0-9_-]+\\.(enable|disable|vrrpolicy\\.always|hdr\\.(enable|disable)|mode\\.[A-Za-z0-9_-]+|"
      "scale\\.[0-9]+(\\.[0-9]+)?|position\\.-?[0-9]+,-?[0-9]+|priority\\.[0-9]+|"
      "rotation\\.(none|left|inverted|right|flipped|flipped90|flipped180|flipped270)|"
      "addCustomMode\\.[1-9][0-9]*\\.[1-9][0-9]*\\.[1-9][0-9]*\\.reduced)$";
    regex_t compiled;
    if (::regcomp(&compiled, pattern, REG_EXTENDED | REG_NOSUB) != 0) {
      return false;
    }
    const bool matched = ::regexec(&compiled, setting.c_str(), 0, nullptr, 0) == 0;
    ::regfree(&compiled);
    return matched;
  }

  std::string lutris_url(const std::string &id) {
    std::string url = "lutris:rungameid/" + id;
    return url.size() > 159 ? std::string {} : url;
  }

  bool broker_validate_app_environment(std::size_t count, const std::string *entries) {
    if (count > 32) {
      return false;
    }
    bool seen[std::size(env_keys)] = {};
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string_view entry {entries[i]};
      const auto equals = entry.find('=');
      if (equals == std::string_view::npos) {
        return false;
      }
      const auto key = entry.substr(0, equals);
      const auto value = entry.substr(equals + 1);
      std::size_t k = 0;
      while (k < std::size(env_keys) && env_keys[k].key != key) {
        ++k;
      }
      if (k == std::size(env_keys) || seen[k]) {
        return false;
      }
      seen[k] = true;
      if (!clean(value) || value.size() > env_keys[k].max ||
          (value.empty() && env_keys[k].type != value_e::text) || !value_has_type(value, env_keys[k].type)) {
        return false;
      }
      total += entry.size() + 1;
    }
    return total <= 16384;
  }

  bool broker_validate_steam_direct(std::size_t count, const std::string *v) {
    if (count != 12) {
      return false;
    }
    const auto &provider = v[1], &limit = v[2], &preset = v[3], &graph = v[4], &method = v[5], &smooth = v[6],
               &queue = v[7], &hdr = v[8], &wayland = v[9], &dualsense = v[10], &playstation = v[11];
    std::uint64_t limit_value = 0;
    if (!in_range(v[0], 1, 4294967295ull) || !parse_decimal(limit, 1000000, limit_value)) {
      return false;
    }
    if (!one_of(provider, {"mangohud", "proton", "mangohud-proton", "disabled"}) ||
        !one_of(preset, {"custom", "1", "2", "3", "4"}) || !one_of(method, {"early", "late"})) {
      return false;
    }
    for (const auto *flag : {&graph, &smooth, &queue, &hdr, &wayland, &dualsense, &playstation}) {
      if (!bit(*flag)) {
        return false;
      }
    }
    if (provider == "disabled") {
      if (limit_value != 0 || preset != "custom" || graph != "0" || method != "late" ||
          (smooth != "1" && hdr != "1" && dualsense != "1")) {
        return false;
      }
    } else if (limit_value < 1000) {
      return false;
    }
    if (provider == "proton" && (preset != "custom" || graph != "0" || method != "late")) {
      return false;
    }
    if (provider == "mangohud-proton" && method != "late") {
      return false;
    }
    return !(queue == "1" && smooth != "1") && !(wayland == "1" && hdr != "1") &&
           !(playstation == "1" && dualsense != "1");
  }

  std::string broker_big_picture_url(const std::string &command) {
    if (command == "setsid steam steam://open/bigpicture") {
      return "steam://open/bigpicture";
    }
    if (command == "setsid steam steam://close/bigpicture") {
      return "steam://close/bigpicture";
    }
    return {};
  }

  void broker_resolve_workdir(const std::string &command, std::string &workdir_out) {
    workdir_out.clear();
    std::string word;
    if (!first_shell_word(command, word) || word.find("://") != std::string::npos) {
      return;
    }
    std::string program;
    if (word.find('/') == std::string::npos) {
      for (const char *folder : {"/usr/local/bin", "/usr/bin", "/bin"}) {
        const std::string candidate = std::string {folder} + "/" + word;
        if (executable_file(candidate)) {
          program = candidate;
          break;
        }
      }
      if (program.empty()) {
        return;
      }
    } else if (word[0] != '/') {
      return;
    } else {
      program = word;
    }
    const auto slash = program.rfind('/');
    workdir_out = slash == 0 ? "/" : program.substr(0, slash);
  }

  bool broker_find_allowed_command(const std::string &role, const std::string &command, gid_t service_gid,
                                   std::string &workdir_out, const char *allowlist) {
    workdir_out.clear();
    if (role.empty() || role.size() > 15 || !clean(role) || command.empty() || command.size() > 65535 ||
        !clean(command)) {
      errno = EINVAL;
      return false;
    }
    std::string content;
    if (!read_trusted_file(allowlist, service_gid, max_allowlist_size, content)) {
      errno = EPERM;
      return false;
    }
    std::string_view rest {content};
    bool first = true;
    bool found = false;
    std::string workdir;
    while (!rest.empty() || first) {
      const auto newline = rest.find('\n');
      auto line = rest.substr(0, newline);
      rest = newline == std::string_view::npos ? std::string_view {} : rest.substr(newline + 1);
      if (const auto cr = line.find('\r'); cr != std::string_view::npos) {
        line = line.substr(0, cr);
      }
      if (first) {
        first = false;
        if (line != allowlist_header) {
          errno = EPERM;
          return false;
        }
        continue;
      }
      const auto tab1 = line.find('\t');
      const auto tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
      if (tab2 == std::string_view::npos) {
        continue;
      }
      const auto line_role = line.substr(0, tab1);
      const auto line_workdir = line.substr(tab1 + 1, tab2 - tab1 - 1);
      const auto line_command = line.substr(tab2 + 1);
      if (line_workdir.size() > 4095 || !clean(line_workdir) || (!line_workdir.empty() && line_workdir[0] != '/')) {
        errno = EPERM;
        return false;
      }
      if (line_role == role && line_command == command) {
        if (found) {
          errno = EPERM;
          return false;
        }
        found = true;
        workdir = line_workdir;
      }
    }
    if (!found) {
      errno = EPERM;
      return false;
    }
    if (workdir.empty()) {
      broker_resolve_workdir(command, workdir);
    }
    workdir_out = std::move(workdir);
    return true;
  }

  command_t broker_validate_command(const std::vector<std::string> &argv, const broker_session &s,
                                    gid_t service_gid, const char *allowlist) {
    if (argv.size() < 2) {
      return rejected();
    }
    const auto &word = argv[1];
    const std::size_t n = argv.size() - 2;  // strings after the word
    const bool desktop = !is_greeter(s);

    if (word == "app" || word == "app-wayland-hdr") {
      return app_command(argv, s, service_gid, allowlist);
    }
    if (word == "display-apply") {
      if (n < 1 || n > 64) {
        return rejected();
      }
      std::vector<std::string> args {"kscreen-doctor"};
      for (std::size_t i = 2; i < argv.size(); ++i) {
        if (!valid_display_setting(argv[i])) {
          return refused();
        }
        args.push_back(argv[i]);
      }
      return runs(kscreen_doctor, std::move(args));
    }
    if (n == 0) {
      if (word == "display-query") {
        return runs(kscreen_doctor, {"kscreen-doctor", "-j"});
      }
      if (word == "display-power") {
        return runs(display_power, {"quillmere-display-power", s.role});
      }
      if (word == "display-wake") {
        return runs(display_power, {"quillmere-display-power", "wake"});
      }
      if (word == "audio-get-default") {
        return runs(pactl, {"pactl", "get-default-sink"});
      }
      if (word == "audio-list-sinks") {
        return runs(pactl, {"pactl", "list", "short", "sinks"});
      }
      if (desktop && word == "provider-steam-scan") {
        return runs(provider_scan, {"quillmere-provider-scan", "steam"});
      }
      if (desktop && word == "provider-lutris-scan") {
        return runs(provider_scan, {"quillmere-provider-scan", "lutris"});
      }
      constexpr std::string_view steam_art = "provider-steam-artwork:";
      constexpr std::string_view lutris_art = "provider-lutris-artwork:";
      if (desktop && starts_with(word, steam_art)) {
        const auto id = word.substr(steam_art.size());
        if (in_range(id, 1, 4294967295ull)) {
          return runs(provider_scan, {"quillmere-provider-scan", "steam-artwork", id});
        }
      }
      if (desktop && starts_with(word, lutris_art)) {
        const auto id = word.substr(lutris_art.size());
        if (in_range(id, 1, 9223372036854775807ull)) {
          return runs(provider_scan, {"quillmere-provider-scan", "lutris-artwork", id});
        }
      }
      return rejected();
    }
    if (n == 1 && word == "audio-set-default") {
      const auto &sink = argv[2];
      // pactl would read a leading "-" as one of its own options ("-s" names
      // the server it connects to).
      const bool ok = !sink.empty() && sink[0] != '-' && sink.size() <= 127 && std::all_of(sink.begin(), sink.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == '@' || c == '_';
      });
      return ok ? runs(pactl, {"pactl", "set-default-sink", sink}) : rejected();
    }
    if (n == 2 && word == "audio-create-null") {
      static constexpr struct {
        std::string_view layout;
        int channels;
      } layouts[] = {{"stereo", 2}, {"surround51", 6}, {"surround71", 8}};
      for (const auto &layout : layouts) {
        std::string names;
        if (argv[2] != layout.layout || !channel_map(argv[3], layout.channels, names)) {
          continue;
        }
        const std::string sink = "sink-marrowby-" + argv[2];
        return runs(pactl, {"pactl", "load-module", "module-null-sink", "sink_name=" + sink, "format=float32",
                            "rate=48000", "channels=" + std::to_string(layout.channels), "channel_map=" + names,
                            "sink_properties=device.description=" + sink});
      }
      return rejected();
    }
    if (n == 1 && word == "audio-remove-null") {
      return in_range(argv[2], 0, 4294967294ull) ? runs(pactl, {"pactl", "unload-module", argv[2]}) : rejected();
    }
    if (n == 4 && word == "audio-capture") {
      std::uint64_t rate = 0, channels = 0, frames = 0;
      std::string names;
      if (!parse_decimal(argv[2], 192000, rate) || rate < 8000 || !parse_decimal(argv[3], 8, channels) ||
          (channels != 2 && channels != 6 && channels != 8) || !parse_decimal(argv[4], 8192, frames) || frames < 1 ||
          !channel_map(argv[5], channels, names)) {
        return rejected();
      }
      const auto bytes = std::to_string(channels * frames * 4);
      return runs(parec, {"parec", "--record", "--raw", "--client-name=quillmere", "--stream-name=quillmere-record",
                          "--device=@DEFAULT_MONITOR@", "--format=float32le", "--rate=" + std::to_string(rate),
                          "--channels=" + std::to_string(channels), "--channel-map=" + names,
                          "--latency=" + bytes, "--process-time=" + bytes});
    }
    if (!desktop) {
      return rejected();
    }
    if (n == 1 && word == "steam") {
      return all_digits(argv[2]) ? runs(steam, {steam, "-applaunch", argv[2]}) : rejected();
    }
    if (n == 1 && word == "lutris") {
      if (!all_digits(argv[2])) {
        return rejected();
      }
      auto c = unit(lutris, {lutris});
      c.lutris_id = argv[2];
      return c;
    }
    if (word == "steam-direct") {
      if (!broker_validate_steam_direct(n, argv.data() + 2)) {
        return rejected();
      }
      std::vector<std::string> args {steam_launch};
      args.insert(args.end(), argv.begin() + 2, argv.end());
      return unit(steam_launch, std::move(args));
    }
    if (n == 8 && word == "global-limiter") {
      const auto &color = argv[7], &wayland = argv[8];
      if (!one_of(color, {"sdr", "sdr10", "hdr"}) || !(wayland == "0" || (wayland == "1" && color == "hdr"))) {
        return rejected();
      }
      const std::string values[12] = {"1", argv[2], argv[3], argv[4], argv[5], argv[6], "0", "0", "1", wayland,
                                      argv[9], "0"};
      if (!broker_validate_steam_direct(12, values)) {
        return rejected();
      }
      return unit(steam_launch, {steam_launch, "--global", argv[2], argv[3], argv[4], argv[5], argv[6], "0", "0",
                                 color, wayland, argv[9]});
    }
    return rejected();
  }

}  // namespace session_broker
