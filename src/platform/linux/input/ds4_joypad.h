// The virtual DualShock 4 (wired, 054c:05c4) over uhid: its 64-byte input
// report, the feature reports the kernel's driver asks for, and rumble and
// light-bar output reports back to the gamepad layer.
//
// update_motion: selector 0 acceleration in m/s², anything else angular
// rate in degrees per second.
#pragma once

#include "platform/linux/uinputkit/hid_reports.h"
#include "platform/linux/uinputkit/joypads.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platf::gamepad {

  using mac_t = uinputkit::mac_t;

  // "02:00:00:04:00:<index>", empty for indexes outside 0..255.
  std::string ds4_uniq_for_index(int global_index);

  // A random locally administered unicast MAC.
  mac_t random_local_mac();

  // The 507-byte report descriptor.
  std::span<const std::uint8_t> ds4_report_descriptor();

  // The input report and the operations on it (no locking).
  class ds4_report_t {
  public:
    ds4_report_t();

    void update_buttons(std::uint32_t flags);
    void update_triggers(std::int16_t left, std::int16_t right);
    void update_stick(int stick, std::int16_t x, std::int16_t y);
    void update_motion(int selector, float x, float y, float z);
    void touchpad_contact(int finger, float x, float y);
    void touchpad_lift(int finger);
    void update_battery(std::uint8_t state, std::uint8_t percent);
    // Frame counter, sensor and touch timestamps of the next report.
    void next_frame();

    const std::array<std::uint8_t, 64> &bytes() const { return bytes_; }

  private:
    std::array<std::uint8_t, 64> bytes_ {};
    std::uint8_t frame_counter_ = 0;
    std::uint8_t tracking_number_ = 0;
    std::uint8_t touch_timestamp_ = 0;
  };

  // The feature report of a GET_REPORT (id included); empty for reports the
  // pad does not answer.
  std::optional<std::vector<std::uint8_t>> ds4_feature_report(std::uint8_t id, const mac_t &mac);

  // True for the one feature report a SET_REPORT may set (0x14).
  bool ds4_feature_accepted(std::uint8_t id, const std::uint8_t *data, std::size_t size);

  // What an output report 5 asks for.
  struct ds4_output_t {
    std::optional<std::pair<int, int>> rumble;  // strong, weak
    std::optional<std::array<std::uint8_t, 3>> led;
  };

  // Empty for anything but an output report 5 of at least 32 bytes.
  std::optional<ds4_output_t> parse_ds4_output(const std::uint8_t *data, std::size_t size);

  struct ds4_state_t;

  class ds4_joypad_t: public uinputkit::Joypad {
  public:
    static uinputkit::joypad_result_t create(const uinputkit::DeviceDefinition &def);
    ~ds4_joypad_t() override;

    void update_buttons(std::uint32_t flags) override;
    void update_triggers(std::int16_t left, std::int16_t right) override;
    void update_stick(int stick, std::int16_t x, std::int16_t y) override;
    void update_motion(int selector, float x, float y, float z) override;
    void touchpad_contact(int finger, float x, float y) override;
    void touchpad_lift(int finger) override;
    void update_battery(std::uint8_t state, std::uint8_t percent) override;
    void set_rumble_handler(uinputkit::rumble_handler_t handler) override;
    void set_led_handler(uinputkit::led_handler_t handler) override;

    std::string unique_id() const;
    std::vector<std::string> device_nodes() const override;

  private:
    explicit ds4_joypad_t(std::shared_ptr<ds4_state_t> state): state_ {std::move(state)} {}
    std::shared_ptr<ds4_state_t> state_;
    std::unique_ptr<uinputkit::ReportTicker> ticker_;
  };

}  // namespace platf::gamepad
