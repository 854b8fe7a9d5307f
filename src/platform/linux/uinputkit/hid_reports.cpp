// Helpers of the HID pads' reports.
#include "platform/linux/uinputkit/hid_reports.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <random>

namespace uinputkit {

  std::optional<mac_t> parse_mac(const std::string &text) {
    mac_t mac {};
    std::size_t at = 0;
    for (std::size_t i = 0; i < mac.size(); ++i) {
      if (i > 0) {
        if (at >= text.size() || text[at] != ':') {
          return std::nullopt;
        }
        ++at;
      }
      unsigned value = 0;
      std::size_t digits = 0;
      while (at < text.size() && std::isxdigit(static_cast<unsigned char>(text[at]))) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
        value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
        if (value > 255) {
          return std::nullopt;
        }
        ++at;
        ++digits;
      }
      if (digits == 0) {
        return std::nullopt;
      }
      mac[i] = static_cast<std::uint8_t>(value);
    }
    return mac;
  }

  std::string mac_to_text(const mac_t &mac) {
    char text[18];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
  }

  mac_t random_mac() {
    std::random_device rd {"default"};
    std::uniform_int_distribution<int> byte {0, 255};
    mac_t mac;
    for (auto &b : mac) {
      b = static_cast<std::uint8_t>(byte(rd));
    }
    return mac;
  }

  std::int16_t sensor_s16(float units) {
    if (!std::isfinite(units)) {
      return 0;
    }
    return static_cast<std::int16_t>(std::lroundf(std::clamp(units, -32768.0f, 32767.0f)));
  }

  void store_s16le(std::uint8_t *at, std::int16_t value) {
    const auto bits = static_cast<std::uint16_t>(value);
    at[0] = static_cast<std::uint8_t>(bits);
    at[1] = static_cast<std::uint8_t>(bits >> 8);
  }

  void store_touch_position(std::uint8_t *at, float x, float y, int width, int height) {
    const auto px = static_cast<std::uint32_t>(std::clamp(x, 0.0f, 1.0f) * static_cast<float>(width));
    const auto py = static_cast<std::uint32_t>(std::clamp(y, 0.0f, 1.0f) * static_cast<float>(height));
    at[0] = static_cast<std::uint8_t>(px & 0xFF);
    at[1] = static_cast<std::uint8_t>(((px >> 8) & 0x0F) | ((py & 0x0F) << 4));
    at[2] = static_cast<std::uint8_t>((py >> 4) & 0xFF);
  }

  std::uint8_t axis_byte(double value) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
  }

  ReportTicker::ReportTicker(std::chrono::milliseconds period, std::function<void()> tick) {
    thread_ = std::thread {[this, period, tick = std::move(tick)] {
      std::unique_lock ul {lock_};
      while (!stop_) {
        ul.unlock();
        tick();
        ul.lock();
        wake_.wait_for(ul, period, [this] { return stop_; });
      }
    }};
  }

  ReportTicker::~ReportTicker() {
    {
      std::lock_guard lg {lock_};
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

}  // namespace uinputkit
