// A HID device made in user space through /dev/uhid: the kernel gets the
// report descriptor, input reports are written to it, and its requests
// (output reports, GET_REPORT, SET_REPORT) reach a handler on a reader
// thread. The reader is stopped and joined before the device goes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

struct uhid_event;

namespace uhid {

  struct DeviceDefinition {
    std::string name;  // at most 127 bytes are kept
    std::string phys;  // at most 63
    std::string uniq;  // at most 63
    std::uint16_t bus = 3;  // USB
    std::uint32_t vendor = 0;
    std::uint32_t product = 0;
    std::uint32_t version = 0;
    std::uint32_t country = 0;
    std::vector<std::uint8_t> report_descriptor;  // at most 4096 bytes
  };

  // Called on the reader thread with each event and the device's descriptor.
  using event_handler_t = std::function<void(const uhid_event &event, int fd)>;

  class Device {
  public:
    // The running device, or the error text of the failed open or creation.
    static std::variant<std::unique_ptr<Device>, std::string> create(const DeviceDefinition &def, event_handler_t handler);

    // Stops and joins the reader, then destroys the kernel device.
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // One input report (UHID_INPUT2); false when it could not be written.
    bool send_input(const std::uint8_t *data, std::size_t size);

  private:
    Device() = default;
    void read_loop();

    int fd_ = -1;
    int wake_fd_ = -1;
    event_handler_t handler_;
    std::atomic<bool> stop_ {false};
    std::thread reader_;
  };

  // Writes one event, retrying on EINTR; false unless all of it went.
  bool write_event(int fd, const uhid_event &event);

  // Replies to the kernel's report requests.
  bool reply_get_report(int fd, std::uint32_t id, std::uint16_t error, const std::uint8_t *data, std::size_t size);
  bool reply_set_report(int fd, std::uint32_t id, std::uint16_t error);

  // Answers a GET_REPORT with the report, or EINVAL when there is none.
  bool answer_get_report(int fd, std::uint32_t id, const std::optional<std::vector<std::uint8_t>> &report);

}  // namespace uhid
