// Reading outputs: refresh matching, mode choice, saved-layout comparison and
// the descriptor wait.
#include "platform/linux/display/kscreen_outputs.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

  namespace lpd = platf::linux_private_display;
  using json = nlohmann::json;

  json output_with_modes() {
    return json::parse(R"({"name":"Virtual-1","currentModeId":"b","modes":[
      {"id":"a","refreshRate":59.94,"size":{"width":1920,"height":1080}},
      {"id":"b","refreshRate":60.0,"size":{"width":1920,"height":1080}},
      {"id":"c","refreshRate":144.0,"size":{"width":1920,"height":1080}},
      {"id":"d","refreshRate":240.0,"size":{"width":2560,"height":1440}},
      {"id":"e","refreshRate":120.0,"size":{"width":2560,"height":1440}}]})");
  }

  TEST(kscreen_outputs, refresh_matching_table) {
    struct case_t {
      double mode_hz;
      double requested;
      bool matches;
    };
    const case_t cases[] {
      {59.81, 60, true}, {60.19, 60, true}, {59.8, 60, false}, {60.2, 60, false},
      {239.76, 240, true}, {240.24, 240, true}, {239.75, 240, false}, {240.25, 240, false},
    };
    for (const auto &c : cases) {
      const json o {{"modes", json::array({{{"id", "m"}, {"refreshRate", c.mode_hz}}})}};
      EXPECT_EQ(lpd::mode_matches_refresh(o, "m", c.requested), c.matches) << c.mode_hz << " for " << c.requested;
    }
    const json o {{"modes", json::array({{{"id", "m"}, {"refreshRate", 60.0}}})}};
    EXPECT_FALSE(lpd::mode_matches_refresh(o, "other", 60.0));
    EXPECT_TRUE(lpd::mode_matches_refresh(o, "m", display_device::Rational {60000, 1000}));
    EXPECT_FALSE(lpd::mode_matches_refresh(o, "m", display_device::Rational {60, 0}));
  }

  TEST(kscreen_outputs, mode_choice_table) {
    using res_t = std::optional<std::pair<std::int64_t, std::int64_t>>;
    struct case_t {
      const char *name;
      res_t resolution;
      std::optional<lpd::refresh_rate_t> rate;
      const char *id;
    };
    const case_t cases[] {
      {"nearest rate", std::pair {1920, 1080}, 59.9, "a"},
      {"rational", std::pair {1920, 1080}, display_device::Rational {60000, 1000}, "b"},
      {"9999 takes the fastest", std::pair {2560, 1440}, 9999.0, "d"},
      {"above 9999 too", std::pair {1920, 1080}, display_device::Rational {10000, 1}, "c"},
      {"no rate takes the first", std::pair {2560, 1440}, std::nullopt, "d"},
      {"no such size", std::pair {1280, 720}, 60.0, ""},
      {"no resolution", std::nullopt, 121.0, "e"},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(lpd::select_mode_id(output_with_modes(), c.resolution, c.rate), c.id) << c.name;
    }
    EXPECT_EQ(lpd::current_refresh_rate(output_with_modes()), 60.0);
    EXPECT_EQ(lpd::current_refresh_rate(json {{"currentModeId", "zz"}, {"modes", output_with_modes()["modes"]}}), 0.0);
  }

  TEST(kscreen_outputs, saved_output_rules) {
    const auto saved = json::parse(R"({"name":"DP-1","enabled":true,"currentModeId":"1","size":{"width":1920,"height":1080},
      "modes":[{"id":"1","refreshRate":60.0}],"scale":1.0,"pos":{"x":0,"y":0},"rotation":1,"priority":1})");
    const auto with = [&](const std::function<void(json &)> &edit) {
      json current = saved;
      current["connected"] = true;
      edit(current);
      return json {{"outputs", json::array({current})}};
    };
    struct case_t {
      const char *name;
      json current;
      json saved;
      bool strict;
      bool matches;
    };
    json disabled = saved;
    disabled["enabled"] = false;
    json no_mode = saved;
    no_mode.erase("currentModeId");
    json with_hdr = saved;
    with_hdr["hdr"] = true;
    const case_t cases[] {
      {"same", with([](json &) {}), saved, false, true},
      {"missing output, saved enabled", json {{"outputs", json::array()}}, saved, false, false},
      {"missing output, saved disabled", json {{"outputs", json::array()}}, disabled, true, true},
      {"saved disabled, enabled now, not strict", with([](json &) {}), disabled, false, true},
      {"saved disabled, enabled now, strict", with([](json &) {}), disabled, true, false},
      {"disabled now", with([](json &o) { o["enabled"] = false; }), saved, false, false},
      {"other mode id, same size and rate", with([](json &o) {
         o["currentModeId"] = "2";
         o["modes"] = json::array({{{"id", "2"}, {"refreshRate", 60.1}}});
       }),
       saved, false, true},
      {"other mode id and rate", with([](json &o) {
         o["currentModeId"] = "2";
         o["modes"] = json::array({{{"id", "2"}, {"refreshRate", 60.3}}});
       }),
       saved, false, false},
      {"saved without mode id", with([](json &o) { o["currentModeId"] = "9"; }), no_mode, false, true},
      {"scale off", with([](json &o) { o["scale"] = 1.25; }), saved, false, false},
      {"moved", with([](json &o) { o["pos"]["x"] = 10; }), saved, false, false},
      {"rotated", with([](json &o) { o["rotation"] = 2; }), saved, false, false},
      {"priority", with([](json &o) { o["priority"] = 2; }), saved, false, false},
      {"hdr only compared when saved", with([](json &o) { o["hdr"] = true; }), saved, false, true},
      {"hdr differs", with([](json &) {}), with_hdr, false, false},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(lpd::output_matches_saved({c.current, c.strict}, c.saved), c.matches) << c.name;
    }
  }

  TEST(kscreen_outputs, poll_until_deadlines_and_readiness) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const auto now = std::chrono::steady_clock::now();
    EXPECT_FALSE(lpd::poll_until(fds[0], POLLIN, now + std::chrono::microseconds {500}));
    EXPECT_TRUE(lpd::poll_until(fds[0], POLLOUT, now + std::chrono::seconds {5}));
    EXPECT_FALSE(lpd::poll_until(fds[0], POLLIN, std::chrono::steady_clock::now() + std::chrono::milliseconds {20}));
    ::close(fds[1]);
    EXPECT_TRUE(lpd::poll_until(fds[0], POLLIN, std::chrono::steady_clock::now() + std::chrono::seconds {5})) << "hang-up counts for input";
    ::close(fds[0]);
  }

  // A replaced source is not running any more when the replacement returns:
  // its owner may go at once.
  TEST(kscreen_outputs, replacing_the_capture_source_waits_for_a_running_call) {
    std::atomic<bool> entered {false};
    std::atomic<bool> left {false};
    lpd::set_capture_ready_source([&] {
      entered = true;
      std::this_thread::sleep_for(std::chrono::milliseconds {300});
      left = true;
      return std::vector<std::string> {"Virtual-1"};
    });
    std::vector<std::string> names;
    std::thread caller {[&] { names = lpd::capture_ready_names(); }};
    for (int i = 0; i < 5000 && !entered; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds {1});
    }
    ASSERT_TRUE(entered) << (caller.join(), "the call never reached the source");
    lpd::set_capture_ready_source(nullptr);
    EXPECT_TRUE(left);
    caller.join();
    EXPECT_EQ(names, std::vector<std::string> {"Virtual-1"});
    EXPECT_TRUE(lpd::capture_ready_names().empty());
  }

}  // namespace
