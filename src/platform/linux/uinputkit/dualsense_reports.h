// The DualSense's reports: descriptor, the 63-byte input report body and
// its operations, feature replies, output reports and the USB-gadget
// driver's records. Pure functions of their bytes.
#pragma once

#include "platform/linux/uinputkit/hid_reports.h"
#include "platform/linux/uinputkit/joypads.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace uinputkit {

  using ds5_mac_t = mac_t;

  std::span<const std::uint8_t> ds5_report_descriptor();

  class DualSenseReport {
  public:
    DualSenseReport();

    void update_buttons(std::uint32_t flags);
    void update_triggers(std::int16_t left, std::int16_t right);
    // False (nothing changed) for a stick other than 0 and 1.
    bool update_stick(int stick, std::int16_t x, std::int16_t y);
    void touchpad_contact(int finger, float x, float y);
    void touchpad_lift(int finger);
    void update_motion(int kind, float x, float y, float z);
    // False when nothing changed.
    bool update_battery(std::uint8_t state, std::uint8_t percent);

    // Sequence number (0..254) and sensor timestamp of the next report;
    // returns the 64 bytes to send (id 0x01 first).
    std::array<std::uint8_t, 64> next_report(std::uint64_t system_ns);

    const std::array<std::uint8_t, 63> &body() const { return body_; }

  private:
    std::array<std::uint8_t, 63> body_ {};
    std::uint8_t touch_counter_ = 0;
  };

  // GET_REPORT answers (id included): 0x05, 0x09, 0x20; empty otherwise.
  std::optional<std::vector<std::uint8_t>> ds5_feature_report(std::uint8_t id, const ds5_mac_t &mac);

  // The one feature report a SET_REPORT may set (0x08, 0x02 and zeros).
  bool ds5_feature_accepted(std::uint8_t id, const std::uint8_t *data, std::size_t size);

  // The 47-byte common part of an output report 2 or its Bluetooth form
  // 0x31; empty for anything else.
  std::optional<std::span<const std::uint8_t, 47>> ds5_common_part(const std::uint8_t *data, std::size_t size);

  // The trigger parameter sums last reported, per side.
  struct ds5_trigger_sums_t {
    std::int32_t right = 0;
    std::int32_t left = 0;
  };

  struct ds5_output_t {
    std::optional<std::pair<int, int>> rumble;  // strong, weak
    std::optional<TriggerEffect> trigger;
    std::optional<std::array<std::uint8_t, 3>> led;
  };

  // What a common part asks for; a trigger effect only when a present
  // side's parameters changed (the sums are updated).
  ds5_output_t ds5_apply_output(std::span<const std::uint8_t, 47> common, ds5_trigger_sums_t &sums);

  // A 520-byte record of the gadget driver.
  struct gadget_record_t {
    std::uint32_t type = 0;  // 1 output report, 2 haptic audio
    std::span<const std::uint8_t> payload;
  };

  inline constexpr std::size_t gadget_record_size = 520;

  std::optional<gadget_record_t> parse_gadget_record(const std::uint8_t *data, std::size_t size);

  // Rumble from haptic audio (4 channels of 16-bit samples, 8 bytes a
  // frame): the RMS of the third and fourth channel; empty without a frame.
  std::optional<std::pair<int, int>> haptics_rumble(std::span<const std::uint8_t> audio);

}  // namespace uinputkit
