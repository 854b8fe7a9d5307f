// What the HID pads' reports share: MAC addresses, 16-bit sensor values,
// 0..255 axis bytes, and the thread that sends a pad's report on a period.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace uinputkit {

  using mac_t = std::array<std::uint8_t, 6>;

  // Six hexadecimal numbers of at most 0xFF separated by ":"; empty for
  // anything else.
  std::optional<mac_t> parse_mac(const std::string &text);
  // "0a:1b:2c:3d:4e:5f".
  std::string mac_to_text(const mac_t &mac);
  // Six bytes from the system's random source.
  mac_t random_mac();

  // A sensor reading in report units: not finite → 0, clamped, rounded.
  std::int16_t sensor_s16(float units);
  void store_s16le(std::uint8_t *at, std::int16_t value);
  // A touch point's 12-bit X and Y (fractions of width × height) in three
  // bytes: X low byte, X high nibble with Y low nibble, Y high byte.
  void store_touch_position(std::uint8_t *at, float x, float y, int width, int height);
  // Rounded and clamped to 0..255.
  std::uint8_t axis_byte(double value);

  // Calls `tick` every `period` from its own thread until destroyed (the
  // destructor wakes and joins it).
  class ReportTicker {
  public:
    ReportTicker(std::chrono::milliseconds period, std::function<void()> tick);
    ~ReportTicker();
    ReportTicker(const ReportTicker &) = delete;
    ReportTicker &operator=(const ReportTicker &) = delete;

  private:
    std::mutex lock_;  // guards stop_
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
  };

}  // namespace uinputkit
