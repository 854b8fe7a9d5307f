// Messages of the launcher, the printable-text check and the guard under
// which Steam's metadata files are parsed.
#include "steam_launch.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace steam_launch {

  namespace {
    constexpr rlim_t metadata_address_space = 536870912;
    constexpr unsigned metadata_seconds = 10;
    bool to_standard_error = true;  // the program is single-threaded
  }  // namespace

  void set_report_to_standard_error(bool enabled) {
    to_standard_error = enabled;
  }

  void report(int level, const std::string &message) {
    if (to_standard_error) {
      std::fprintf(stderr, "quillmere-steam-launch: %s\n", message.c_str());
      std::fflush(stderr);
    }
    ::syslog(level, "%s", message.c_str());
  }

  bool is_printable_text(const char *text, std::size_t max) {
    if (!text) {
      return false;
    }
    const std::size_t length = ::strnlen(text, max + 1);
    if (length > max) {
      return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      if (byte < 0x20 || byte == 0x7f) {
        return false;
      }
    }
    return true;
  }

  void limit_metadata_parsing(metadata_limits_t &limits) {
    limits.active = false;
    if (::getrlimit(RLIMIT_AS, &limits.saved) != 0) {
      return;
    }
    rlimit bounded = limits.saved;
    if (bounded.rlim_cur == RLIM_INFINITY || bounded.rlim_cur > metadata_address_space) {
      bounded.rlim_cur = metadata_address_space;
    }
    if (::setrlimit(RLIMIT_AS, &bounded) != 0) {
      return;
    }
    limits.active = true;
    // No handler on purpose: parsing that runs this long ends the process.
    ::alarm(metadata_seconds);
  }

  void restore_metadata_limits(metadata_limits_t &limits) {
    ::alarm(0);
    ::setrlimit(RLIMIT_AS, &limits.saved);
    limits.active = false;
  }

}  // namespace steam_launch
