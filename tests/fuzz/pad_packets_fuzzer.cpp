// Controller packets through the input core's handlers onto stand-in pads
// (slot numbers, pad indexes, touch, motion and battery), and the pads' own
// parsers: DualShock 4 and DualSense output reports, DualSense feature
// requests and the USB-gadget driver's records.
// Layout: one selector byte, then the bytes for the chosen target. For the
// input core the bytes are packets, each preceded by one byte giving its
// size; at the end a state packet without active pads ends them all.
#include "../support/fake_joypad.h"
#include "fuzz_support.h"
#include "input/input.h"
#include "platform/linux/input/ds4_joypad.h"
#include "platform/linux/uinputkit/dualsense_reports.h"

#include <vector>

namespace {
  test_support::fake_pads_t pads;

  input::packet_t no_active_pads() {
    input::packet_t p(34, 0);
    p[3] = 30;
    p[4] = 12;  // controller state, controller 0, active mask 0
    return p;
  }

  void controller_packets(const std::uint8_t *data, std::size_t size) {
    if (!input::platf_input) {
      input::platf_input = std::make_unique<platf::input_raw_t>();
      input::platf_input->pad_makers = pads.makers();
    }
    auto session = std::make_shared<input::input_t>();
    session->feedback_queue = std::make_shared<safe::mail_raw_t>()->queue<platf::gamepad_feedback_msg_t>("gamepad_feedback");
    std::size_t at = 0;
    while (at < size) {
      const std::size_t declared = data[at++];
      const std::size_t n = std::min(declared, size - at);
      const std::uint8_t *bytes = data + at;
      at += n;
      if (input::check_packet(bytes, n, input::perm_all_inputs).verdict != input::check_e::accepted) {
        continue;
      }
      input::passthrough(session, input::packet_t(bytes, bytes + n));
    }
    std::uint64_t held = 0;
    for (const auto &slot : session->gamepads) {
      if (slot.global_index >= 0) {
        fuzz::check(slot.global_index < platf::max_gamepads, "global index in range");
        fuzz::check(input::platf_input->gamepads[slot.global_index] != nullptr, "a slot's pad exists");
        held |= std::uint64_t {1} << slot.global_index;
      }
    }
    fuzz::check(held == input::allocated_pad_mask, "the index mask matches the slots");
    input::passthrough(session, no_active_pads());
    fuzz::check(input::allocated_pad_mask == 0, "every pad ended");
  }
}  // namespace

QM_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::uint8_t target = data[0] % 5;
  ++data;
  --size;
  switch (target) {
    case 0:
      controller_packets(data, size);
      break;
    case 1: {
      auto out = platf::gamepad::parse_ds4_output(data, size);
      if (out && out->rumble) {
        fuzz::check(out->rumble->first >= 0 && out->rumble->first <= 65535, "DualShock 4 rumble in range");
      }
      break;
    }
    case 2: {
      uinputkit::ds5_trigger_sums_t sums;
      if (auto common = uinputkit::ds5_common_part(data, size)) {
        fuzz::check(common->data() >= data && common->data() + 47 <= data + size, "common part inside the report");
        auto out = uinputkit::ds5_apply_output(*common, sums);
        if (out.rumble) {
          fuzz::check(out.rumble->first >= 0 && out.rumble->first <= 65535, "DualSense rumble in range");
        }
      }
      break;
    }
    case 3: {
      std::vector<std::uint8_t> record(data, data + size);
      record.resize(uinputkit::gadget_record_size);
      if (auto r = uinputkit::parse_gadget_record(record.data(), record.size())) {
        fuzz::check(r->payload.size() <= 512, "gadget payload inside the record");
        uinputkit::haptics_rumble(r->payload);
      }
      break;
    }
    default:
      if (size > 0) {
        uinputkit::ds5_feature_accepted(data[0], data + 1, size - 1);
        platf::gamepad::ds4_feature_accepted(data[0], data + 1, size - 1);
        uinputkit::parse_mac(std::string(reinterpret_cast<const char *>(data + 1), size - 1));
      }
      break;
  }
  return 0;
}
