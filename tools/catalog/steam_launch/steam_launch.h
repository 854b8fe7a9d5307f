// quillmere-steam-launch: the direct launch of an installed Steam game, the
// global frame-limiter hand-off and Big Picture with its game clean-up, run
// as the desktop user. The table of contents of the program's pieces.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/catalog/steam_commands.h"
#include "platform/linux/catalog/steam_lifecycle.h"

namespace steam_launch {

  inline constexpr int status_failed = 1;
  inline constexpr int status_usage = 2;
  inline constexpr int status_refused = 126;
  inline constexpr int status_not_found = 127;

  inline constexpr const char usage_text[] =
    "usage: quillmere-steam-launch APPID PROVIDER LIMIT_MILLIHZ PRESET GRAPH METHOD SMOOTH QUEUE HDR WAYLAND_HDR_COMPATIBILITY "
    "DUALSENSE_COMPATIBILITY\n"
    "       quillmere-steam-launch --global PROVIDER LIMIT_MILLIHZ PRESET GRAPH METHOD 0 0 COLOR_MODE WAYLAND_HDR_COMPATIBILITY "
    "DUALSENSE_COMPATIBILITY\n";

  // Programs the launcher runs; fixed, as the desktop user's PATH is not
  // trusted.
  inline constexpr const char steam_program[] = "/usr/bin/steam";
  inline constexpr const char systemd_run_program[] = "/usr/bin/systemd-run";
  inline constexpr const char busctl_program[] = "/usr/bin/busctl";
  inline constexpr const char python_program[] = "/usr/bin/python3";
  inline constexpr const char global_limiter_script[] = "/usr/libexec/kestrabel/quillmere-global-limiter.py";
  inline constexpr const char steam_ready_name[] = "com.steampowered.PressureVessel.LaunchAlongsideSteam";

  // --- command line (arguments.cpp) ---
  enum class form_e { direct, global, big_picture };

  struct arguments_t {
    form_e form = form_e::direct;
    std::uint32_t app_id = 0;
    platf::steam::direct_launch_options_t options;
    std::vector<std::string> values;  // the arguments after the program name
  };

  // The checked command line; nothing when the usage text is due.
  std::optional<arguments_t> parse_arguments(int argc, const char *const *argv);

  // The whole program after openlog: the form's exit status.
  int run(int argc, const char *const *argv);

  // --- messages and limits (report.cpp) ---
  // "quillmere-steam-launch: MESSAGE" on standard error and MESSAGE in the
  // system log at `level`.
  void report(int level, const std::string &message);

  // Big Picture logs to the system log only.
  void set_report_to_standard_error(bool enabled);

  // Present, at most `max` bytes, no control byte and no DEL.
  bool is_printable_text(const char *text, std::size_t max);

  struct metadata_limits_t {
    rlimit saved {};
    bool active = false;
  };

  // Address space at most 512 MiB and a 10-second alarm while Steam's files
  // are parsed; `active` tells whether the guard holds.
  void limit_metadata_parsing(metadata_limits_t &limits);
  void restore_metadata_limits(metadata_limits_t &limits);

  // --- desktop session (desktop_environment.cpp, steam_client.cpp) ---
  bool desktop_environment();
  bool steam_client_running(const std::string &steam_dir);
  bool steam_client_ready();
  void ensure_steam_client();

  // Sleeps the whole time, through signals.
  void sleep_ms(long milliseconds);

  // --- frame-limiter state (limiter_state.cpp) ---
  struct state_dir_t {
    int runtime = -1;
    int state = -1;
  };
  void close_state_dir(state_dir_t &dir);
  state_dir_t limiter_state_dir(bool create);
  int open_private_directory(int folder, const char *name, uid_t uid, bool create);
  bool directory_is_private(int fd, uid_t uid);
  bool is_state_name(std::string_view text);
  std::string format_limit(std::uint32_t millihz);
  // The written file's path; empty on failure.
  std::string write_limiter_state(const std::string &app_id, const std::string &provider, bool graph, const std::string &limit,
                                  const std::string &preset, const std::string &method);
  void remove_limiter_state(const std::string &app_id);

  // --- the forms (direct_launch.cpp, global_limiter.cpp, big_picture.cpp) ---
  int direct_launch(std::uint32_t app_id, const platf::steam::direct_launch_options_t &options);
  bool virtual_dualsense_ready();
  int run_global_limiter(const std::vector<std::string> &values, const platf::steam::direct_launch_options_t &options);
  // Returns only when Steam could not be executed.
  void big_picture(const std::string &url);
  // The user's processes, each with its SteamAppId; nothing without /proc.
  std::optional<platf::steam::lifecycle::process_snapshot> big_picture_snapshot();

}  // namespace steam_launch
