// Opening a file the broker trusts (no link following; type, owner, group,
// mode and size checked on the open descriptor before it is read), and the
// text checks its values share.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace session_broker {

  // The whole file when it is a regular file owned by root and `group`, with
  // mode exactly 0640 and at most `max_size` bytes; false with errno EPERM
  // otherwise (or the open's own error for a missing file).
  bool read_trusted_file(const char *path, gid_t group, std::size_t max_size, std::string &content);

  // Text without bytes 0x01..0x1F and 0x7F (and without NUL).
  bool is_clean_text(const char *text, std::size_t length);

  // Plain decimal digits (no sign, no blanks, leading zeros allowed) whose
  // value is at most `max`.
  bool parse_decimal(std::string_view text, std::uint64_t max, std::uint64_t &value);

  bool all_digits(std::string_view text);

}  // namespace session_broker
