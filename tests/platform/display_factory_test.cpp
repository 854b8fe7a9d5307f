// The display factory's backend order and capability decision, on recording
// stand-ins of the backends.
#include <gtest/gtest.h>

#include "foundation/log_capture.h"
#include "platform/linux/capture/display_factory.h"
#include "platform/linux/capture/test_pattern_display.h"
#include "platform/linux/capture_backends.h"

namespace {

  using platf::capture_backend_e;
  using platf::mem_type_e;

  struct recorder_t {
    std::vector<std::string> calls;
    std::vector<std::string> kms_names;
    std::vector<std::string> x11_names;
    std::vector<std::string> private_outputs {"Virtual-1"};
    bool elevated = false;
    bool hdr_private = false;
    bool kms_hdr = false;
    bool gamescope_works = false;
    bool display_env = true;

    platf::make_display_fn maker(const std::string &backend, bool works = true) {
      return [this, backend, works](mem_type_e, const std::string &name, const video::config_t &) -> std::shared_ptr<platf::display_t> {
        calls.push_back(backend + ":" + name);
        if (!works) {
          return nullptr;
        }
        struct display_t: platf::test_pattern_display_t {
          display_t(bool hdr): test_pattern_display_t {64, 64, 30}, hdr {hdr} {}

          bool is_hdr() override { return hdr; }

          bool hdr;
        };
        return std::make_shared<display_t>(backend == "kms" && kms_hdr);
      };
    }

    platf::display_backends_t backends() {
      platf::display_backends_t b;
      b.kms = maker("kms");
      b.kms_enumerate = [this](mem_type_e) {
        calls.push_back("kms_enumerate");
        return kms_names;
      };
      b.gamescope = maker("gamescope", gamescope_works);
      b.nvfbc = maker("nvfbc");
      b.wlr = maker("wlr");
      b.x11 = maker("x11");
      b.x11_enumerate = [this] { return x11_names; };
      b.portal = maker("portal");
      b.kwin = maker("kwin");
      b.is_private_output = [this](const std::string &n) { return std::find(private_outputs.begin(), private_outputs.end(), n) != private_outputs.end(); };
      b.private_output_names = [this] { return private_outputs; };
      b.virtual_driver_connectors = [] { return std::vector<std::string> {"Virtual-2"}; };
      b.connector_supports_hdr10 = [this](const std::string &) { return hdr_private; };
      b.has_elevated_privileges = [this](bool) { return elevated; };
      b.drop_elevated_privileges = [this](bool extended) {
        calls.push_back(extended ? "drop_extended" : "drop_basic");
        return true;
      };
      b.drop_effective_elevated_privileges = [this] {
        calls.push_back("retain");
        return true;
      };
      b.getenv = [this](const char *) -> std::optional<std::string> {
        if (display_env) {
          return ":0";
        }
        return std::nullopt;
      };
      return b;
    }
  };

  std::uint64_t bits(std::initializer_list<capture_backend_e> list) {
    std::uint64_t b = 0;
    for (auto e : list) {
      b |= platf::bit(e);
    }
    return b;
  }

  video::config_t sdr() {
    video::config_t c;
    c.width = 64;
    c.height = 64;
    c.framerate = 30;
    return c;
  }

  video::config_t hdr() {
    auto c = sdr();
    c.dynamic_range = 1;
    return c;
  }

}  // namespace

TEST(display_factory, kms_takes_private_outputs_after_a_fresh_scan_and_nothing_else) {
  recorder_t r;
  auto d = platf::make_display(mem_type_e::system, "Virtual-1", sdr(), r.backends(), bits({capture_backend_e::kms, capture_backend_e::x11}));
  EXPECT_TRUE(d);
  EXPECT_EQ(r.calls, (std::vector<std::string> {"kms_enumerate", "kms:Virtual-1"}));
}

TEST(display_factory, private_hdr_without_a_kms_monitor_refuses_every_fallback) {
  recorder_t r;
  test_support::log_capture_t log {0, "factory"};
  auto d = platf::make_display(mem_type_e::cuda, "Virtual-1", hdr(), r.backends(), bits({capture_backend_e::wlr, capture_backend_e::x11, capture_backend_e::portal, capture_backend_e::kwin}));
  EXPECT_FALSE(d);
  EXPECT_EQ(r.calls, (std::vector<std::string> {"kms_enumerate"}));
  bool found = false;
  for (const auto &line : log.lines()) {
    found |= line == "Error: Direct KMS capture is unavailable for private display [Virtual-1]; refusing a compositor fallback that loses the requested mode or HDR.";
  }
  EXPECT_TRUE(found);
}

TEST(display_factory, ten_bit_sdr_or_sdr_capture_skip_the_private_hdr_path) {
  for (int variant = 0; variant < 2; ++variant) {
    recorder_t r;
    auto config = hdr();
    (variant == 0 ? config.sdr_10bit : config.sdr_capture) = true;
    auto d = platf::make_display(mem_type_e::system, "Virtual-1", config, r.backends(), bits({capture_backend_e::x11}));
    EXPECT_TRUE(d);
    EXPECT_EQ(r.calls, (std::vector<std::string> {"x11:Virtual-1"}));
  }
}

TEST(display_factory, capability_decision_before_compositor_capture) {
  struct case_t {
    const char *name;
    bool elevated;
    bool hdr_private;
    std::vector<std::string> calls;
  };
  const case_t cases[] {
    {"not elevated", false, false, {"x11:0"}},
    {"elevated, no hdr output: dropped for good", true, false, {"drop_basic", "x11:0"}},
    {"elevated, hdr private output: kept permitted", true, true, {"retain", "x11:0"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    recorder_t r;
    r.elevated = c.elevated;
    r.hdr_private = c.hdr_private;
    EXPECT_TRUE(platf::make_display(mem_type_e::system, "0", sdr(), r.backends(), bits({capture_backend_e::x11})));
    EXPECT_EQ(r.calls, c.calls);
  }
}

TEST(display_factory, memory_types_by_backend) {
  struct case_t {
    const char *name;
    mem_type_e mem_type;
    std::uint64_t backends;
    std::vector<std::string> calls;
    bool built;
  };
  const case_t cases[] {
    {"nvfbc with vaapi falls through to wlroots", mem_type_e::vaapi, bits({capture_backend_e::nvfbc, capture_backend_e::wlr}), {"wlr:0"}, true},
    {"nvfbc with cuda", mem_type_e::cuda, bits({capture_backend_e::nvfbc, capture_backend_e::wlr}), {"nvfbc:0"}, true},
    {"vulkan refused by wlroots", mem_type_e::vulkan, bits({capture_backend_e::wlr, capture_backend_e::portal}), {}, false},
    {"vulkan accepted by the portal", mem_type_e::vulkan, bits({capture_backend_e::portal}), {"portal:0"}, true},
    {"vulkan accepted by kwin", mem_type_e::vulkan, bits({capture_backend_e::kwin}), {"kwin:0"}, true},
    {"unknown refused by kwin", mem_type_e::unknown, bits({capture_backend_e::kwin}), {}, false},
    {"no backend", mem_type_e::system, 0, {}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    recorder_t r;
    EXPECT_EQ(bool(platf::make_display(c.mem_type, "0", sdr(), r.backends(), c.backends)), c.built);
    EXPECT_EQ(r.calls, c.calls);
  }
}

TEST(display_factory, gamescope_falls_back_to_kms_then_x11_skipping_private_connectors) {
  recorder_t r;
  r.kms_names = {"card0:Virtual-1", "card1:Virtual-2", "card0:DP-1"};
  auto d = platf::make_display(mem_type_e::system, "DP-1", sdr(), r.backends(), bits({capture_backend_e::gamescope}));
  EXPECT_TRUE(d);
  EXPECT_EQ(r.calls, (std::vector<std::string> {"gamescope:gamescope", "kms_enumerate", "kms:card0:DP-1"}));

  // HDR wanted: a KMS display without HDR is released, X11 is not tried.
  recorder_t h;
  h.kms_names = {"DP-1"};
  h.x11_names = {"0"};
  EXPECT_FALSE(platf::make_display(mem_type_e::system, "DP-1", hdr(), h.backends(), bits({capture_backend_e::gamescope})));
  EXPECT_EQ(h.calls, (std::vector<std::string> {"gamescope:gamescope", "kms_enumerate", "kms:DP-1"}));

  // SDR without KMS displays: X11 when DISPLAY is set.
  recorder_t x;
  x.x11_names = {"Virtual-1", "0"};
  EXPECT_TRUE(platf::make_display(mem_type_e::system, "DP-1", sdr(), x.backends(), bits({capture_backend_e::gamescope})));
  EXPECT_EQ(x.calls, (std::vector<std::string> {"gamescope:gamescope", "kms_enumerate", "x11:0"}));
}
