// The display mode request from the options and the launch record.
#include "platform/linux/display/mode_request.h"

#include <gtest/gtest.h>

#include "session/launch_session.h"

namespace {

  namespace lpd = platf::linux_private_display;
  using entry_t = config::video_t::dd_t::mode_remapping_entry_t;

  struct expected_t {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> rate;  // numerator, denominator
    std::optional<lpd::hdr_state_e> hdr;
  };

  TEST(mode_request, table) {
    struct case_t {
      const char *name;
      std::function<void(config::video_t &, rtsp_stream::launch_session_t &)> setup;
      int kind;  // 0 parse failed, 1 configuration disabled, 2 request
      expected_t expected;
    };
    const std::pair<std::uint32_t, std::uint32_t> fhd {1920, 1080};
    const case_t cases[] {
      {"configuration disabled", [](auto &v, auto &) { v.dd.dd_configuration_option = 0; }, 1, {}},
      {"client mode both auto", [](auto &, auto &) {}, 2, {fhd, std::pair {59940u, 1000u}, lpd::hdr_state_e::disabled}},
      {"whole hertz", [](auto &, auto &s) { s.refresh_mhz = 60; }, 2, {fhd, std::pair {60000u, 1000u}, lpd::hdr_state_e::disabled}},
      {"prefer highest", [](auto &v, auto &) { v.dd.dd_refresh_rate_option = 3; }, 2, {fhd, std::pair {10000u, 1u}, lpd::hdr_state_e::disabled}},
      {"prefer highest walks the resolution list",
       [](auto &v, auto &) {
         v.dd.dd_refresh_rate_option = 3;
         v.dd.dd_mode_remapping.resolution_only = {entry_t {"1920x1080", "", "2560x1440", ""}};
       },
       2, {std::pair {2560u, 1440u}, std::pair {10000u, 1u}, lpd::hdr_state_e::disabled}},
      {"hdr asked", [](auto &, auto &s) { s.hdr_requested = true; }, 2, {fhd, std::pair {59940u, 1000u}, lpd::hdr_state_e::enabled}},
      {"hdr asked but 10-bit sdr", [](auto &, auto &s) {
         s.hdr_requested = true;
         s.prefer_10bit_sdr = true;
       },
       2, {fhd, std::pair {59940u, 1000u}, lpd::hdr_state_e::disabled}},
      {"hdr option off", [](auto &v, auto &) { v.dd.dd_hdr_option = 0; }, 2, {fhd, std::pair {59940u, 1000u}, std::nullopt}},
      {"dummy plug", [](auto &v, auto &) { v.dd.dd_wa_dummy_plug_hdr10 = true; }, 2, {fhd, std::pair {59940u, 1000u}, lpd::hdr_state_e::enabled}},
      {"manual resolution empty", [](auto &v, auto &) { v.dd.dd_resolution_option = 2; }, 0, {}},
      {"manual resolution malformed", [](auto &v, auto &) {
         v.dd.dd_resolution_option = 2;
         v.dd.dd_manual_resolution = "1920-1080";
       },
       0, {}},
      {"manual resolution and rate", [](auto &v, auto &) {
         v.dd.dd_resolution_option = 2;
         v.dd.dd_manual_resolution = "1280x720";
         v.dd.dd_refresh_rate_option = 2;
         v.dd.dd_manual_refresh_rate = "59.94";
       },
       2, {std::pair {1280u, 720u}, std::pair {5994u, 100u}, lpd::hdr_state_e::disabled}},
      {"resolution disabled", [](auto &v, auto &) { v.dd.dd_resolution_option = 0; }, 2,
       {std::nullopt, std::pair {59940u, 1000u}, lpd::hdr_state_e::disabled}},
      {"remapping matches everything", [](auto &v, auto &) { v.dd.dd_mode_remapping.mixed = {entry_t {"", "", "1280x720", "30"}}; }, 2,
       {std::pair {1280u, 720u}, std::pair {30u, 1u}, lpd::hdr_state_e::disabled}},
      {"remapping without a final value", [](auto &v, auto &) { v.dd.dd_mode_remapping.mixed = {entry_t {"", "", "", ""}}; }, 0, {}},
      {"remapping by rate", [](auto &v, auto &s) {
         s.refresh_mhz = 60000;
         v.dd.dd_mode_remapping.mixed = {entry_t {"1920x1080", "30", "800x600", ""}, entry_t {"1920x1080", "60", "1024x768", ""}};
       },
       2, {std::pair {1024u, 768u}, std::pair {60000u, 1000u}, lpd::hdr_state_e::disabled}},
      {"refresh-only list", [](auto &v, auto &) {
         v.dd.dd_resolution_option = 0;
         v.dd.dd_mode_remapping.refresh_rate_only = {entry_t {"", "", "", "120"}};
       },
       2, {std::nullopt, std::pair {120u, 1u}, lpd::hdr_state_e::disabled}},
      {"client display mode override skips options and remapping", [](auto &v, auto &s) {
         s.mode_overridden = true;
         s.override_refresh_mhz = 120000;
         v.dd.dd_refresh_rate_option = 3;
         v.dd.dd_mode_remapping.resolution_only = {entry_t {"", "", "800x600", ""}};
       },
       2, {fhd, std::pair {120000u, 1000u}, lpd::hdr_state_e::disabled}},
      {"override without a rate", [](auto &, auto &s) {
         s.mode_overridden = true;
         s.refresh_mhz = 0;
       },
       0, {}},
    };
    for (const auto &c : cases) {
      config::video_t video;
      rtsp_stream::launch_session_t session;
      session.width = 1920;
      session.height = 1080;
      session.refresh_mhz = 59940;
      c.setup(video, session);
      const auto r = lpd::mode_request_from_session(video, session);
      ASSERT_EQ(static_cast<int>(r.index()), c.kind) << c.name;
      if (c.kind != 2) {
        continue;
      }
      const auto &q = std::get<lpd::display_request_t>(r);
      EXPECT_EQ(q.resolution, c.expected.resolution) << c.name;
      EXPECT_EQ(q.hdr, c.expected.hdr) << c.name;
      ASSERT_EQ(q.refresh_rate.has_value(), c.expected.rate.has_value()) << c.name;
      if (q.refresh_rate) {
        const auto &rate = std::get<display_device::Rational>(*q.refresh_rate);
        EXPECT_EQ(std::pair(rate.numerator, rate.denominator), *c.expected.rate) << c.name;
      }
    }
  }

}  // namespace
