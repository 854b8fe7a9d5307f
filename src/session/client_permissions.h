// What a paired client may do, as bits of its permission mask, and the
// commands a client runs around its streams. Shared by the GameStream
// servers, which store and check them, and the stream side, which enforces
// them on input, clipboard and server commands.
#pragma once

#include <cstdint>
#include <string>

namespace crypto {

  // One command of a client's do or undo list.
  struct command_entry_t {
    std::string cmd;
    bool elevated = false;
  };

}  // namespace crypto

namespace nvhttp {

  // Bits of crypto::named_cert_t::perm.
  inline constexpr std::uint32_t perm_input_controller = 0x00000100;
  inline constexpr std::uint32_t perm_input_touch = 0x00000200;
  inline constexpr std::uint32_t perm_input_pen = 0x00000400;
  inline constexpr std::uint32_t perm_input_mouse = 0x00000800;
  inline constexpr std::uint32_t perm_input_kbd = 0x00001000;
  inline constexpr std::uint32_t perm_clipboard_set = 0x00010000;
  inline constexpr std::uint32_t perm_clipboard_read = 0x00020000;
  inline constexpr std::uint32_t perm_file_upload = 0x00040000;
  inline constexpr std::uint32_t perm_server_cmd = 0x00100000;
  inline constexpr std::uint32_t perm_list = 0x01000000;
  inline constexpr std::uint32_t perm_view = 0x02000000;
  inline constexpr std::uint32_t perm_launch = 0x04000000;
  inline constexpr std::uint32_t perm_all = 0x071F1F00;

  // The application bits are tested as sets: launching implies viewing,
  // viewing implies listing.
  inline constexpr std::uint32_t perm_list_any = perm_list | perm_view | perm_launch;
  inline constexpr std::uint32_t perm_view_any = perm_view | perm_launch;

}  // namespace nvhttp
