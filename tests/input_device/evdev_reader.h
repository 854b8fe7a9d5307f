// Reads a device's events back from the kernel with libevdev, as a desktop
// would see them, written as "CODE value" texts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace test_input {

  class evdev_reader_t {
  public:
    explicit evdev_reader_t(const std::string &node) {
      fd_ = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd_ >= 0 && libevdev_new_from_fd(fd_, &dev_) < 0) {
        dev_ = nullptr;
      }
    }

    ~evdev_reader_t() {
      if (dev_) {
        libevdev_free(dev_);
      }
      if (fd_ >= 0) {
        ::close(fd_);
      }
    }

    evdev_reader_t(const evdev_reader_t &) = delete;
    evdev_reader_t &operator=(const evdev_reader_t &) = delete;

    bool ok() const { return dev_ != nullptr; }

    libevdev *dev() const { return dev_; }

    // Events until `quiet` passes without one (or `limit` in all), each as
    // "NAME value"; SYN_REPORT included.
    std::vector<std::string> read(std::chrono::milliseconds quiet = std::chrono::milliseconds {150}, std::chrono::milliseconds limit = std::chrono::seconds {5}) {
      std::vector<std::string> events;
      auto end = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < end) {
        input_event ev;
        int rc = libevdev_next_event(dev_, LIBEVDEV_READ_FLAG_NORMAL, &ev);
        if (rc == LIBEVDEV_READ_STATUS_SUCCESS) {
          const char *name = libevdev_event_code_get_name(ev.type, ev.code);
          events.push_back(std::string {name ? name : "?"} + " " + std::to_string(ev.value));
          continue;
        }
        if (rc != -EAGAIN) {
          ADD_FAILURE() << "libevdev_next_event: " << rc;
          break;
        }
        pollfd pfd {fd_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(quiet.count())) <= 0) {
          break;
        }
      }
      return events;
    }

  private:
    int fd_ = -1;
    libevdev *dev_ = nullptr;
  };

  // The events without key repeats (value 2) and the report groups that held
  // them: the repeat thread's ticks land at moments a test does not choose.
  inline std::vector<std::string> without_repeats(const std::vector<std::string> &events) {
    std::vector<std::string> kept;
    std::vector<std::string> group;
    bool repeat = false;
    for (const auto &e : events) {
      group.push_back(e);
      if (e.starts_with("KEY_") && e.ends_with(" 2")) {
        repeat = true;
      }
      if (e.starts_with("SYN_REPORT")) {
        if (!repeat) {
          kept.insert(kept.end(), group.begin(), group.end());
        }
        group.clear();
        repeat = false;
      }
    }
    kept.insert(kept.end(), group.begin(), group.end());
    return kept;
  }

  // Only the key events.
  inline std::vector<std::string> keys_only(const std::vector<std::string> &events) {
    std::vector<std::string> kept;
    for (const auto &e : events) {
      if (e.starts_with("KEY_")) {
        kept.push_back(e);
      }
    }
    return kept;
  }

}  // namespace test_input
