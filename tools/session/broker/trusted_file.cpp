// Reading the broker's root-owned state and allowlist files.
#include "trusted_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace session_broker {

  bool read_trusted_file(const char *path, gid_t group, std::size_t max_size, std::string &content) {
    content.clear();
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      if (errno == ELOOP) {
        errno = EPERM;
      }
      return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_gid != group ||
        (st.st_mode & 07777) != 0640 || static_cast<std::size_t>(st.st_size) > max_size) {
      ::close(fd);
      errno = EPERM;
      return false;
    }
    // Read one byte past the limit: a file that grew after fstat is refused too.
    content.resize(max_size + 1);
    std::size_t got = 0;
    while (got < content.size()) {
      const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        const int error = errno;
        ::close(fd);
        content.clear();
        errno = error;
        return false;
      }
      if (n == 0) {
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got > max_size) {
      content.clear();
      errno = EPERM;
      return false;
    }
    content.resize(got);
    return true;
  }

  bool is_clean_text(const char *text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c == 0x7F) {
        return false;
      }
    }
    return true;
  }

  bool parse_decimal(std::string_view text, std::uint64_t max, std::uint64_t &value) {
    if (text.empty()) {
      return false;
    }
    std::uint64_t v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') {
        return false;
      }
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (v > (max - digit) / 10) {
        return false;
      }
      v = v * 10 + digit;
    }
    value = v;
    return true;
  }

  bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  }

}  // namespace session_broker
