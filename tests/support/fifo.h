// Whether a process still waits to read a fifo, asked without waiting.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace test_support {

  // A writer's open that does not wait fails with ENXIO when nobody has the
  // fifo open for reading. It lets a waiting reader go on, so ask only once
  // the reader should be gone.
  inline bool fifo_has_reader(const std::filesystem::path &fifo) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      return errno != ENXIO;
    }
    ::close(fd);
    return true;
  }

}  // namespace test_support
