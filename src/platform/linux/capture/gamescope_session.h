// Finding a running gamescope compositor's Wayland socket (and X display):
// GAMESCOPE_WAYLAND_DISPLAY when it is well-formed, else the
// "gamescope-environment" file in the user's runtime folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platf::gamescope_session {

  // Longest accepted environment text.
  inline constexpr std::size_t max_environment_size = 16384;

  struct environment_t {
    std::optional<std::string> gamescope_wayland_display;  // a valid socket name
    std::optional<std::string> display;  // ":" digits, optionally "." digits
  };

  // Without leading and trailing spaces, tabs and carriage returns.
  std::string_view trim(std::string_view text);

  // 1 to 107 ASCII letters, digits, '-', '.' or '_', and not "." or "..".
  bool valid_socket_name(std::string_view name);

  // Text of "gamescope-environment" in runtime_dir, read only when the folder
  // and the file belong to the effective user, are what they should be (no
  // links followed) and the file is at most max_environment_size bytes.
  std::optional<std::string> read_environment_file(const char *runtime_dir);

  // The two keys of KEY=VALUE lines ("export " accepted); nothing for a
  // malformed text.
  std::optional<environment_t> parse_environment(std::string_view text);

  // The compositor's Wayland socket name, or nothing.
  std::optional<std::string> wayland_display();

}  // namespace platf::gamescope_session
