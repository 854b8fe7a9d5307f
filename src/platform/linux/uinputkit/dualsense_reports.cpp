// The DualSense's reports; see dualsense_reports.h.
#include "platform/linux/uinputkit/dualsense_reports.h"

#include "platform/linux/uinputkit/hid_reports.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

namespace uinputkit {

  namespace {
    constexpr std::uint8_t ds5_descriptor[] {
      0x05, 0x01, 0x09, 0x05, 0xA1, 0x01, 0x85, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x32, 0x09, 0x35,
      0x09, 0x33, 0x09, 0x34, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x06, 0x81, 0x02, 0x06,
      0x00, 0xFF, 0x09, 0x20, 0x95, 0x01, 0x81, 0x02, 0x05, 0x01, 0x09, 0x39, 0x15, 0x00, 0x25, 0x07,
      0x35, 0x00, 0x46, 0x3B, 0x01, 0x65, 0x14, 0x75, 0x04, 0x95, 0x01, 0x81, 0x42, 0x65, 0x00, 0x05,
      0x09, 0x19, 0x01, 0x29, 0x0F, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x0F, 0x81, 0x02, 0x06,
      0x00, 0xFF, 0x09, 0x21, 0x75, 0x01, 0x95, 0x0D, 0x81, 0x02, 0x09, 0x22, 0x15, 0x00, 0x26, 0xFF,
      0x00, 0x75, 0x08, 0x95, 0x34, 0x81, 0x02, 0x85, 0x02, 0x09, 0x23, 0x95, 0x2F, 0x91, 0x02, 0x85,
      0x05, 0x09, 0x33, 0x95, 0x28, 0xB1, 0x02, 0x85, 0x08, 0x09, 0x34, 0x95, 0x2F, 0xB1, 0x02, 0x85,
      0x09, 0x09, 0x24, 0x95, 0x13, 0xB1, 0x02, 0x85, 0x0A, 0x09, 0x25, 0x95, 0x1A, 0xB1, 0x02, 0x85,
      0x20, 0x09, 0x26, 0x95, 0x3F, 0xB1, 0x02, 0x85, 0x21, 0x09, 0x27, 0x95, 0x04, 0xB1, 0x02, 0x85,
      0x22, 0x09, 0x40, 0x95, 0x3F, 0xB1, 0x02, 0x85, 0x80, 0x09, 0x28, 0x95, 0x3F, 0xB1, 0x02, 0x85,
      0x81, 0x09, 0x29, 0x95, 0x3F, 0xB1, 0x02, 0x85, 0x82, 0x09, 0x2A, 0x95, 0x09, 0xB1, 0x02, 0x85,
      0x83, 0x09, 0x2B, 0x95, 0x3F, 0xB1, 0x02, 0x85, 0x84, 0x09, 0x2C, 0x95, 0x3F, 0xB1, 0x02, 0x85,
      0x85, 0x09, 0x2D, 0x95, 0x02, 0xB1, 0x02, 0x85, 0xA0, 0x09, 0x2E, 0x95, 0x01, 0xB1, 0x02, 0x85,
      0xE0, 0x09, 0x2F, 0x95, 0x3F, 0xB1, 0x02, 0x85, 0xF0, 0x09, 0x30, 0x95, 0x3F, 0xB1, 0x02, 0x85,
      0xF1, 0x09, 0x31, 0x95, 0x3F, 0xB1, 0x02, 0x85, 0xF2, 0x09, 0x32, 0x95, 0x0F, 0xB1, 0x02, 0x85,
      0xF4, 0x09, 0x35, 0x95, 0x3F, 0xB1, 0x02, 0x85, 0xF5, 0x09, 0x36, 0x95, 0x03, 0xB1, 0x02, 0xC0,
    };
    static_assert(sizeof(ds5_descriptor) == 272);

    // Hat by the d-pad bits (up 1, down 2, left 4, right 8).
    constexpr std::uint8_t ds5_hats[16] {8, 0, 4, 4, 6, 7, 5, 7, 2, 1, 3, 3, 6, 7, 5, 7};

    constexpr std::size_t touch_at = 32;
    constexpr std::size_t status_at = 52;

    // 0..255 onto 0..65535 exactly (65535 = 255 × 257).
    int motor_level(std::uint8_t v) {
      return v * 257;
    }
  }  // namespace

  std::span<const std::uint8_t> ds5_report_descriptor() {
    return ds5_descriptor;
  }

  DualSenseReport::DualSenseReport() {
    body_[0] = body_[1] = body_[2] = body_[3] = 0x80;
    body_[7] = 0x08;
    body_[touch_at] = 0x80;
    body_[touch_at + 4] = 0x80;
    body_[status_at] = 0x2A;
    body_[53] = 0x0C;
  }

  void DualSenseReport::update_buttons(std::uint32_t flags) {
    auto &b = body_;
    b[7] = ds5_hats[flags & 0xF];
    b[8] &= 0x0C;
    b[9] = 0;
    b[10] = 0;
    struct bit_t {
      std::uint32_t flag;
      std::size_t at;
      std::uint8_t bit;
    };
    constexpr bit_t bits[] {
      {0x4000, 7, 0x10},
      {0x8000, 7, 0x80},
      {0x1000, 7, 0x20},
      {0x2000, 7, 0x40},
      {0x0100, 8, 0x01},
      {0x0200, 8, 0x02},
      {0x0040, 8, 0x40},
      {0x0080, 8, 0x80},
      {0x0010, 8, 0x20},
      {0x0020, 8, 0x10},
      {0x100000, 9, 0x02},
      {0x0400, 9, 0x01},
      {0x200000, 9, 0x04},
    };
    for (const auto &m : bits) {
      if (flags & m.flag) {
        b[m.at] |= m.bit;
      }
    }
  }

  void DualSenseReport::update_triggers(std::int16_t left, std::int16_t right) {
    body_[4] = static_cast<std::uint8_t>(left & 0xFF);
    body_[5] = static_cast<std::uint8_t>(right & 0xFF);
    body_[8] = static_cast<std::uint8_t>((body_[8] & ~0x0C) | (left != 0 ? 0x04 : 0) | (right != 0 ? 0x08 : 0));
  }

  bool DualSenseReport::update_stick(int stick, std::int16_t x, std::int16_t y) {
    if (stick != 0 && stick != 1) {
      return false;
    }
    const std::size_t at = stick == 1 ? 0 : 2;
    body_[at] = axis_byte((x + 32768.0) * 255.0 / 65535.0);
    body_[at + 1] = axis_byte((32768.0 - y) * 255.0 / 65535.0);
    return true;
  }

  void DualSenseReport::touchpad_contact(int finger, float x, float y) {
    if (finger != 0 && finger != 1) {
      return;
    }
    auto *p = body_.data() + touch_at + 4 * finger;
    if (p[0] & 0x80) {
      ++touch_counter_;
      p[0] = static_cast<std::uint8_t>((p[0] & 0x80) | (touch_counter_ & 0x7F));
    }
    p[0] &= 0x7F;
    store_touch_position(p + 1, x, y, 1920, 1080);
  }

  void DualSenseReport::touchpad_lift(int finger) {
    if (finger != 0 && finger != 1) {
      return;
    }
    if (touch_counter_ > 125) {
      touch_counter_ = 0;
    }
    body_[touch_at + 4 * finger] |= 0x80;
  }

  void DualSenseReport::update_motion(int kind, float x, float y, float z) {
    const bool gyro = kind == 2;
    const float scale = gyro ? 916.7324f : 8192.0f / 9.80665f;
    auto *at = body_.data() + (gyro ? 15 : 21);
    store_s16le(at, sensor_s16(x * scale));
    store_s16le(at + 2, sensor_s16(y * scale));
    store_s16le(at + 4, sensor_s16(z * scale));
  }

  bool DualSenseReport::update_battery(std::uint8_t state, std::uint8_t percent) {
    int code;
    switch (state) {
      case 2:
        code = 0;
        break;
      case 3:
        code = 1;
        break;
      case 5:
        code = 2;
        break;
      default:
        return false;
    }
    if (percent == 255) {
      return false;
    }
    // The level is a nibble of tenths; a percentage above 100 is full.
    const int level = std::min(percent / 10, 10);
    body_[status_at] = static_cast<std::uint8_t>((code << 4) | level);
    return true;
  }

  std::array<std::uint8_t, 64> DualSenseReport::next_report(std::uint64_t system_ns) {
    body_[6] = body_[6] >= 254 ? 0 : static_cast<std::uint8_t>(body_[6] + 1);
    const auto ts = static_cast<std::uint32_t>(system_ns / 333);
    for (int i = 0; i < 4; ++i) {
      body_[27 + i] = static_cast<std::uint8_t>(ts >> (8 * i));
    }
    std::array<std::uint8_t, 64> out;
    out[0] = 0x01;
    std::copy(body_.begin(), body_.end(), out.begin() + 1);
    return out;
  }

  std::optional<std::vector<std::uint8_t>> ds5_feature_report(std::uint8_t id, const ds5_mac_t &mac) {
    std::vector<std::uint8_t> r;
    switch (id) {
      case 0x05: {
        r = {0x05, 0, 0, 0, 0, 0, 0};
        const std::uint8_t range[] {0x00, 0x20, 0x00, 0xE0};
        for (int i = 0; i < 3; ++i) {
          r.insert(r.end(), std::begin(range), std::end(range));
        }
        r.insert(r.end(), {0x00, 0x02, 0x00, 0x02});
        for (int i = 0; i < 3; ++i) {
          r.insert(r.end(), std::begin(range), std::end(range));
        }
        r.resize(41, 0);
        return r;
      }
      case 0x09:
        r.assign(20, 0);
        r[0] = 0x09;
        std::reverse_copy(mac.begin(), mac.end(), r.begin() + 1);
        r[7] = 0x08;
        r[8] = 0x25;
        return r;
      case 0x20: {
        // Firmware build date and time, then the version fields.
        constexpr std::uint8_t version[] {0x03, 0x00, 0x44, 0x00, 0x08, 0x02, 0x00, 0x01, 0x3E, 0x00, 0x00, 0x01, 0xC1, 0xC8};
        constexpr std::uint8_t hardware[] {0x90, 0x03, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x01, 0x00, 0x06};
        r.assign(64, 0);
        r[0] = 0x20;
        std::memcpy(r.data() + 1, "Jun 19 2023", 11);
        std::memcpy(r.data() + 12, "14:47:34", 8);
        std::memcpy(r.data() + 20, version, sizeof(version));
        std::memcpy(r.data() + 44, hardware, sizeof(hardware));
        return r;
      }
      default:
        return std::nullopt;
    }
  }

  bool ds5_feature_accepted(std::uint8_t id, const std::uint8_t *data, std::size_t size) {
    if (id != 0x08 || size < 48 || !data) {
      return false;
    }
    return data[0] == 0x08 && data[1] == 0x02 && std::all_of(data + 2, data + 48, [](std::uint8_t b) { return b == 0; });
  }

  std::optional<std::span<const std::uint8_t, 47>> ds5_common_part(const std::uint8_t *data, std::size_t size) {
    if (!data || size == 0) {
      return std::nullopt;
    }
    const std::uint8_t *at = nullptr;
    if (data[0] == 0x02 && size >= 48) {
      at = data + 1;
    } else if (data[0] == 0x31 && size >= 50) {
      at = data[2] == 0x10 ? data + 3 : (data[1] & 0x02) ? data + 2 : data + 3;
    } else if (data[0] == 0x31 && size == 49 && (data[1] & 0x02)) {
      at = data + 2;
    }
    if (!at) {
      return std::nullopt;
    }
    return std::span<const std::uint8_t, 47> {at, 47};
  }

  ds5_output_t ds5_apply_output(std::span<const std::uint8_t, 47> c, ds5_trigger_sums_t &sums) {
    ds5_output_t out;
    const auto f0 = c[0], f1 = c[1], f2 = c[38];
    if ((f0 & 0x01) || (f2 & 0x04)) {
      out.rumble = std::pair {motor_level(c[3]), motor_level(c[2])};
    } else if (f0 == 0 && f1 == 0 && f2 == 0) {
      out.rumble = std::pair {0, 0};  // everything off
      return out;
    }
    if (f0 & 0x0C) {
      const auto right = std::accumulate(c.begin() + 11, c.begin() + 21, 0);
      const auto left = std::accumulate(c.begin() + 22, c.begin() + 32, 0);
      const bool right_present = f0 & 0x04, left_present = f0 & 0x08;
      const bool changed = (right_present && right != sums.right) || (left_present && left != sums.left);
      if (right_present) {
        sums.right = right;
      }
      if (left_present) {
        sums.left = left;
      }
      if (changed) {
        TriggerEffect e;
        e.event_flags = f0 & 0x0C;
        e.left_type = c[21];
        e.right_type = c[10];
        std::copy(c.begin() + 22, c.begin() + 32, e.left.begin());
        std::copy(c.begin() + 11, c.begin() + 21, e.right.begin());
        out.trigger = e;
      }
    }
    if (f1 & 0x04) {
      out.led = std::array<std::uint8_t, 3> {c[44], c[45], c[46]};
    }
    return out;
  }

  std::optional<gadget_record_t> parse_gadget_record(const std::uint8_t *data, std::size_t size) {
    if (!data || size != gadget_record_size) {
      return std::nullopt;
    }
    std::uint32_t type, length;
    std::memcpy(&type, data, 4);
    std::memcpy(&length, data + 4, 4);
    if (length > gadget_record_size - 8) {
      return std::nullopt;
    }
    return gadget_record_t {type, std::span<const std::uint8_t> {data + 8, length}};
  }

  std::optional<std::pair<int, int>> haptics_rumble(std::span<const std::uint8_t> audio) {
    const std::size_t frames = audio.size() / 8;
    if (frames == 0) {
      return std::nullopt;
    }
    double sums[2] {0, 0};
    for (std::size_t f = 0; f < frames; ++f) {
      for (int ch = 0; ch < 2; ++ch) {
        const auto *s = audio.data() + f * 8 + 4 + ch * 2;
        const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(s[0] | (s[1] << 8)));
        sums[ch] += static_cast<double>(v) * v;
      }
    }
    int level[2];
    for (int ch = 0; ch < 2; ++ch) {
      const double rms = std::sqrt(sums[ch] / static_cast<double>(frames)) / 32768.0;
      level[ch] = static_cast<int>(std::min(rms * 4.0, 1.0) * 65535.0);
    }
    return std::pair {level[0], level[1]};
  }

}  // namespace uinputkit
