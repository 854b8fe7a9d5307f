// uhid devices: creation, the reader thread, input reports and replies.
#include "platform/linux/uinputkit/uhid.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <linux/uhid.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace uhid {

  namespace {
    void copy_text(std::uint8_t *to, std::size_t room, const std::string &text) {
      const auto n = std::min(text.size(), room - 1);
      std::memcpy(to, text.data(), n);
      to[n] = 0;
    }
  }  // namespace

  bool write_event(int fd, const uhid_event &event) {
    for (;;) {
      auto n = ::write(fd, &event, sizeof(event));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      return n == static_cast<ssize_t>(sizeof(event));
    }
  }

  bool reply_get_report(int fd, std::uint32_t id, std::uint16_t error, const std::uint8_t *data, std::size_t size) {
    uhid_event ev {};
    ev.type = UHID_GET_REPORT_REPLY;
    ev.u.get_report_reply.id = id;
    ev.u.get_report_reply.err = error;
    size = std::min<std::size_t>(size, sizeof(ev.u.get_report_reply.data));
    ev.u.get_report_reply.size = static_cast<std::uint16_t>(size);
    if (size) {
      std::memcpy(ev.u.get_report_reply.data, data, size);
    }
    return write_event(fd, ev);
  }

  bool reply_set_report(int fd, std::uint32_t id, std::uint16_t error) {
    uhid_event ev {};
    ev.type = UHID_SET_REPORT_REPLY;
    ev.u.set_report_reply.id = id;
    ev.u.set_report_reply.err = error;
    return write_event(fd, ev);
  }

  bool answer_get_report(int fd, std::uint32_t id, const std::optional<std::vector<std::uint8_t>> &report) {
    if (!report) {
      return reply_get_report(fd, id, EINVAL, nullptr, 0);
    }
    return reply_get_report(fd, id, 0, report->data(), report->size());
  }

  std::variant<std::unique_ptr<Device>, std::string> Device::create(const DeviceDefinition &def, event_handler_t handler) {
    if (def.report_descriptor.size() > HID_MAX_DESCRIPTOR_SIZE) {
      return std::string {std::strerror(EINVAL)};
    }
    int fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      return std::string {std::strerror(errno)};
    }
    uhid_event ev {};
    ev.type = UHID_CREATE2;
    auto &c = ev.u.create2;
    copy_text(c.name, sizeof(c.name), def.name);
    copy_text(c.phys, sizeof(c.phys), def.phys);
    copy_text(c.uniq, sizeof(c.uniq), def.uniq);
    c.rd_size = static_cast<std::uint16_t>(def.report_descriptor.size());
    c.bus = def.bus;
    c.vendor = def.vendor;
    c.product = def.product;
    c.version = def.version;
    c.country = def.country;
    std::memcpy(c.rd_data, def.report_descriptor.data(), def.report_descriptor.size());
    errno = 0;
    if (!write_event(fd, ev)) {
      const int err = errno ? errno : EFAULT;
      ::close(fd);
      return std::string {std::strerror(err)};
    }

    std::unique_ptr<Device> dev {new Device};
    dev->fd_ = fd;
    dev->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    dev->handler_ = std::move(handler);
    dev->reader_ = std::thread {[d = dev.get()] { d->read_loop(); }};
    return dev;
  }

  Device::~Device() {
    stop_.store(true);
    if (wake_fd_ >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof(one));
    }
    if (reader_.joinable()) {
      reader_.join();
    }
    if (fd_ >= 0) {
      uhid_event ev {};
      ev.type = UHID_DESTROY;
      write_event(fd_, ev);
      ::close(fd_);
    }
    if (wake_fd_ >= 0) {
      ::close(wake_fd_);
    }
  }

  bool Device::send_input(const std::uint8_t *data, std::size_t size) {
    uhid_event ev {};
    ev.type = UHID_INPUT2;
    size = std::min<std::size_t>(size, sizeof(ev.u.input2.data));
    ev.u.input2.size = static_cast<std::uint16_t>(size);
    std::memcpy(ev.u.input2.data, data, size);
    return write_event(fd_, ev);
  }

  void Device::read_loop() {
    // The event is large; one per thread, not on every call's stack.
    auto ev = std::make_unique<uhid_event>();
    while (!stop_.load()) {
      pollfd fds[2] {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int rc = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, 500);
      if (rc < 0) {
        if (errno == EINTR) {
          continue;
        }
        std::cerr << "Failed polling uhid fd; ret=" << std::strerror(errno) << std::endl;
        return;
      }
      if (stop_.load()) {
        return;
      }
      if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        std::cerr << "HUP on uhid-cdev" << std::endl;
        return;
      }
      if (!(fds[0].revents & POLLIN)) {
        continue;
      }
      auto n = ::read(fd_, ev.get(), sizeof(uhid_event));
      if (n == 0) {
        std::cerr << "Read HUP on uhid-cdev" << std::endl;
        return;
      }
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) {
          continue;
        }
        std::cerr << "Cannot read uhid-cdev: " << std::strerror(errno) << std::endl;
        return;
      }
      // The kernel writes whole events; a shorter one is not one to act on.
      if (n != static_cast<ssize_t>(sizeof(uhid_event))) {
        std::cerr << "Invalid size read from uhid-dev" << n << " != " << sizeof(uhid_event) << std::endl;
        continue;
      }
      if (handler_) {
        handler_(*ev, fd_);
      }
    }
  }

}  // namespace uhid
