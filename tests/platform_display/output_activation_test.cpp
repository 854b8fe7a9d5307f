// Private output activation against the kscreen-doctor stand-in: the
// argument list per layout and scale, custom modes through the broker, HDR
// switching and verification, and the degraded path.
#include <gtest/gtest.h>

#include "foundation/log_capture.h"
#include "platform/linux/display/private_display.h"
#include "private_display_fixture.h"
#include "session/launch_session.h"
#include "support/skip.h"

namespace {

  namespace lpd = platf::linux_private_display;
  using display_fixture::json;
  using display_fixture::output;

  // A CTA-861 EDID whose HDR static metadata block announces ST 2084 with
  // static metadata type 1.
  std::string hdr10_edid() {
    std::string e(256, '\0');
    const unsigned char header[] {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(std::begin(header), std::end(header), e.begin());
    e[126] = 1;
    e[128] = 2;
    e[129] = 3;
    e[130] = 0;
    e[132] = static_cast<char>((7 << 5) | 3);
    e[133] = 6;
    e[134] = 0x04;
    e[135] = 0x01;
    for (const std::size_t block : {0u, 128u}) {
      unsigned sum = 0;
      for (std::size_t i = 0; i < 127; ++i) {
        sum += static_cast<unsigned char>(e[block + i]);
      }
      e[block + 127] = static_cast<char>((256 - sum % 256) % 256);
    }
    return e;
  }

  class activation: public display_fixture::private_display_test {
  protected:
    void SetUp() override {
      private_display_test::SetUp();
      add_connector("Virtual-1", true, hdr10_edid());
      add_connector("Virtual-2", true, hdr10_edid());
      add_connector("DP-1", false);
      add_connector("HDMI-A-1", false);
      start_connecting_broker();
      set_ready({"DP-1", "HDMI-A-1", "Virtual-1", "Virtual-2"});
    }

    rtsp_stream::launch_session_t launch(int w = 1920, int h = 1080, int mhz = 60000) {
      rtsp_stream::launch_session_t s;
      s.unique_id = "client-a";
      s.width = w;
      s.height = h;
      s.refresh_mhz = mhz;
      s.private_output_name = "Virtual-1";
      s.recreate_virtual_display = true;
      s.topology_refresh = true;
      auto &st = lpd::state();
      std::lock_guard lk {st.mutex};
      st.reservations["client:client-a"] = "Virtual-1";
      return s;
    }

    // The highest rate of the size by default, which keeps the broker out;
    // refresh option 1 asks for the client's own rate.
    void options(int layout, int scale, int refresh_option = 3) {
      std::unique_lock lk {config::config_lock};
      config::video.virtual_display_layout = layout;
      config::video.dd.dd_virtual_display_scale = scale;
      config::video.dd.dd_refresh_rate_option = refresh_option;
    }

    // The arguments of the first apply, as one line.
    std::string first_apply() {
      const auto a = applies();
      return a.empty() ? std::string {} : a.front();
    }
  };

  TEST_F(activation, nothing_to_do_without_a_private_display) {
    rtsp_stream::launch_session_t s;
    EXPECT_TRUE(lpd::apply_output(s));
    EXPECT_TRUE(runs().empty());
  }

  TEST_F(activation, layout_table) {
    struct case_t {
      const char *name;
      int layout;
      json outputs;
      json screen;
      int scale_option;
      std::string expected;
    };
    auto wide = output("HDMI-A-1", true, true, 1920, 0, 2560, 1440, 1.0, 2);
    const case_t cases[] {
      {"default: others off, at 0,0 primary", 0,
       json::array({output("DP-1", true, true, 0, 0, 1920, 1080, 1.0, 1), output("Virtual-1", true, true), output("Virtual-2", true, false)}),
       json::object(), 100,
       "output.Virtual-1.enable output.Virtual-1.mode.1920x1080@60 output.Virtual-1.vrrpolicy.always output.Virtual-1.scale.1.000000 "
       "output.DP-1.disable output.Virtual-2.disable output.Virtual-1.position.0,0 output.Virtual-1.priority.1"},
      {"extended: right of everything, priority above", 1,
       json::array({output("DP-1", true, true, 0, 0, 1920, 1080, 1.0, 1), wide, output("Virtual-1", true, true)}), json::object(), 100,
       "output.Virtual-1.enable output.Virtual-1.mode.1920x1080@60 output.Virtual-1.vrrpolicy.always output.Virtual-1.scale.1.000000 "
       "output.Virtual-1.position.4480,0 output.Virtual-1.priority.3"},
      {"extended primary: physical priorities move up", 2,
       json::array({output("DP-1", true, true, 0, 0, 1920, 1080, 1.0, 1), wide, output("Virtual-1", true, true)}), json::object(), 100,
       "output.Virtual-1.enable output.Virtual-1.mode.1920x1080@60 output.Virtual-1.vrrpolicy.always output.Virtual-1.scale.1.000000 "
       "output.DP-1.priority.2 output.HDMI-A-1.priority.3 output.Virtual-1.position.4480,0 output.Virtual-1.priority.1"},
      {"isolated against maxSize", 3, json::array({output("DP-1", true, true, 0, 0, 1920, 1080, 1.0, 1), output("Virtual-1", true, true)}),
       json {{"maxSize", {{"width", 16384}, {"height", 16384}}}}, 125,
       "output.Virtual-1.enable output.Virtual-1.mode.1920x1080@60 output.Virtual-1.vrrpolicy.always output.Virtual-1.scale.1.250000 "
       "output.Virtual-1.position.14848,15520 output.Virtual-1.priority.2"},
    };
    for (const auto &c : cases) {
      reset_manager();
      clear_runs();
      options(c.layout, c.scale_option);
      json state {{"outputs", c.outputs}};
      if (!c.screen.empty()) {
        state["screen"] = c.screen;
      }
      write_state(state);
      auto s = launch();
      test_support::log_capture_t logs {0, "activation"};
      EXPECT_TRUE(lpd::apply_output(s)) << c.name << "\n" << logs.out();
      EXPECT_EQ(first_apply(), c.expected) << c.name;
      EXPECT_TRUE(s.output_verified) << c.name;
      EXPECT_FALSE(s.recreate_virtual_display) << c.name;
      EXPECT_FALSE(s.topology_refresh) << c.name;
    }
  }

  TEST_F(activation, isolated_refusal_falls_back_beside_the_others) {
    options(3, 100);
    set_outputs(json::array({output("DP-1", true, true, 0, 0, 1920, 1080, 1.0, 1), output("Virtual-1", true, true)}));
    // The stand-in refuses positions beyond 20000 like a compositor would
    // refuse an off-screen placement: simulated by failing the first apply.
    auto state = read_state();
    state["stand_in"] = {{"apply_stdout", "applying config failed!\n"}, {"apply_exit", 0}};
    write_state(state);
    auto s = launch();
    test_support::log_capture_t logs {0, "isolated"};
    (void) lpd::apply_output(s);
    const auto a = applies();
    ASSERT_GE(a.size(), 2u);
    EXPECT_NE(a[0].find("output.Virtual-1.position.62080,62920"), std::string::npos) << a[0];
    EXPECT_EQ(a[1].find("position.62080"), std::string::npos) << a[1];
    EXPECT_NE(a[1].find("output.Virtual-1.position.1920,0"), std::string::npos) << a[1];
    EXPECT_NE(logs.out().find("compositor rejected isolated placement; using an adjacent private output."), std::string::npos);
    EXPECT_NE(logs.out().find("KScreen isolated-layout fallback failed"), std::string::npos);
  }

  TEST_F(activation, automatic_scale_table) {
    struct case_t {
      int w;
      int h;
      const char *scale;
      const char *percent;
    };
    const case_t cases[] {
      {3840, 2160, "2.500000", "250%"},
      {1280, 720, "1.000000", "100%"},
      {2560, 1440, "1.750000", "175%"},
      {1920, 1080, "1.250000", "125%"},
      // 1161 lines: 134.375, nearer 125 than 150.
      {2064, 1161, "1.250000", "125%"},
      // 1188 lines: exactly between 125 and 150, the smaller wins.
      {2112, 1188, "1.250000", "125%"},
    };
    for (const auto &c : cases) {
      reset_manager();
      clear_runs();
      options(0, -1);
      auto v1 = output("Virtual-1", true, true, 0, 0, 1920, 1080);
      display_fixture::add_mode(v1, c.w, c.h, 60.0);
      set_outputs(json::array({v1}));
      auto s = launch(c.w, c.h, 60000);
      test_support::log_capture_t logs {0, "scale"};
      EXPECT_TRUE(lpd::apply_output(s)) << c.w;
      EXPECT_NE(first_apply().find(std::string {"output.Virtual-1.scale."} + c.scale), std::string::npos) << c.w << ": " << first_apply();
      EXPECT_NE(logs.out().find(std::string {"Linux private display: applied private output Virtual-1 at "} + c.percent + " scale."),
                std::string::npos)
        << c.w;
    }
  }

  // In machine-host mode each layout's settings, automatic scale and HDR
  // included, are ones the session helper accepts.
  TEST_F(activation, machine_host_layouts_send_only_accepted_settings) {
    use_checking_session_exec();
    for (const int layout : {0, 1, 2, 3}) {
      reset_manager();
      clear_runs();
      options(layout, -1);
      auto v1 = output("Virtual-1", true, true, 0, 0, 1920, 1080);
      v1["hdr"] = false;
      set_outputs(json::array({display_fixture::numbered_modes(output("DP-1", true, true, 0, 0, 1920, 1080, 1.0, 1)),
                               display_fixture::numbered_modes(v1)}));
      auto s = launch();
      s.hdr_requested = true;
      test_support::log_capture_t logs {0, "machine-host"};
      EXPECT_TRUE(lpd::apply_output(s)) << layout << "\n" << logs.out();
      EXPECT_TRUE(s.output_verified) << layout;
      EXPECT_FALSE(applies().empty()) << layout;
      const auto refusals = refused();
      EXPECT_TRUE(refusals.empty()) << layout << ": " << refusals.front();
      std::error_code ec;
      display_fixture::fs::remove(root_ / "refused.log", ec);
    }
  }

  TEST_F(activation, a_custom_mode_is_admitted_through_the_broker_first) {
    if (::geteuid() != 0) {
      QM_SKIP_MACHINE() << "the mode admission trusts only a root-owned broker";
    }
    options(0, 100, 1);
    set_outputs(json::array({output("Virtual-1", true, true)}));
    broker_.reset();
    broker_ = std::make_unique<display_fixture::broker_t>(broker_path_, [this](const std::string &line) {
      edit_output("Virtual-1", [](json &o) { display_fixture::add_mode(o, 2560, 1440, 120.0); });
      return line == "mode Virtual-1 2560 1440 120000" ? "OK mode Virtual-1 2560 1440 120000\n" : "ERR\n";
    });
    auto s = launch(2560, 1440, 120000);
    EXPECT_TRUE(lpd::apply_output(s));
    EXPECT_EQ(broker_->requests(), std::vector<std::string> {"mode Virtual-1 2560 1440 120000"});
    EXPECT_NE(first_apply().find("output.Virtual-1.mode.2560x1440@120.000000"), std::string::npos) << first_apply();
  }

  TEST_F(activation, refused_admission_degrades_to_the_current_output) {
    options(0, 100, 1);
    set_outputs(json::array({output("Virtual-1", true, true)}));
    broker_.reset();
    broker_ = std::make_unique<display_fixture::broker_t>(broker_path_, [](const std::string &) { return "ERR mode\n"; });
    auto s = launch(2560, 1440, 120000);
    s.hdr_requested = true;
    test_support::log_capture_t logs {0, "degraded"};
    EXPECT_TRUE(lpd::apply_output(s));
    EXPECT_TRUE(applies().empty());
    EXPECT_NE(logs.out().find("continuing capture on Virtual-1 with its current settings after display configuration failed."), std::string::npos);
    EXPECT_FALSE(s.recreate_virtual_display);
    EXPECT_TRUE(s.topology_refresh);
    EXPECT_TRUE(s.hdr_forced_off);
    // Nothing capturable: false.
    set_ready({});
    auto unseen = launch(2560, 1440, 120000);
    EXPECT_FALSE(lpd::apply_output(unseen));
  }

  TEST_F(activation, hdr_is_sent_only_where_kscreen_offers_it) {
    options(0, 100);
    struct case_t {
      const char *name;
      bool hdr_member;
      bool fresh;
      std::vector<std::string> expected_applies;
      bool hdr_active;
    };
    const case_t cases[] {
      {"no hdr member (KWin 5.27): SDR", false, false,
       {"output.Virtual-1.enable output.Virtual-1.mode.1920x1080@60 output.Virtual-1.vrrpolicy.always output.Virtual-1.scale.1.000000 "
        "output.Virtual-1.position.0,0 output.Virtual-1.priority.1"},
       false},
      {"hdr member, output already in use", true, false,
       {"output.Virtual-1.enable output.Virtual-1.mode.1920x1080@60 output.Virtual-1.vrrpolicy.always output.Virtual-1.scale.1.000000 "
        "output.Virtual-1.position.0,0 output.Virtual-1.priority.1",
        "output.Virtual-1.hdr.enable"},
       true},
      {"hdr member, freshly connected: off then on", true, true,
       {"output.Virtual-1.enable output.Virtual-1.mode.1920x1080@60 output.Virtual-1.vrrpolicy.always output.Virtual-1.scale.1.000000 "
        "output.Virtual-1.position.0,0 output.Virtual-1.priority.1 output.Virtual-1.hdr.disable",
        "output.Virtual-1.hdr.enable"},
       true},
    };
    for (const auto &c : cases) {
      reset_manager();
      clear_runs();
      auto v1 = output("Virtual-1", true, true);
      if (c.hdr_member) {
        v1["hdr"] = false;
      }
      set_outputs(json::array({v1}));
      auto s = launch();
      s.hdr_requested = true;
      if (c.fresh) {
        auto &st = lpd::state();
        std::lock_guard lk {st.mutex};
        st.connected_keys.insert("client:client-a");
      }
      test_support::log_capture_t logs {0, "hdr"};
      EXPECT_TRUE(lpd::apply_output(s)) << c.name;
      EXPECT_EQ(applies(), c.expected_applies) << c.name;
      EXPECT_EQ(s.hdr_active, c.hdr_active) << c.name;
      EXPECT_EQ(s.hdr_forced_off, !c.hdr_active) << c.name;
      EXPECT_EQ(logs.out().find("does not advertise HDR10; the verified session will use SDR.") != std::string::npos, !c.hdr_member) << c.name;
      if (c.fresh) {
        // After switching HDR off and on the state must hold on three reads in a row.
        const auto log = runs();
        const auto last_apply = std::find_if(log.rbegin(), log.rend(), [](const std::string &l) { return l != "-j"; });
        EXPECT_GE(std::distance(log.rbegin(), last_apply), 3) << c.name;
      }
      auto &st = lpd::state();
      std::lock_guard lk {st.mutex};
      EXPECT_FALSE(st.connected_keys.contains("client:client-a")) << c.name;
    }
  }

  TEST_F(activation, late_settling_is_awaited) {
    options(0, 100);
    auto v1 = output("Virtual-1", true, false);
    v1["hdr"] = false;
    // KScreen shows the previous state for the next reads after each apply.
    // Two are enough to show the wait; more outlast the settle bound when
    // each read is a process start in the emulated device guest under load.
    set_outputs(json::array({v1}), {{"lag", 2}});
    auto s = launch();
    s.hdr_requested = true;
    {
      auto &st = lpd::state();
      std::lock_guard lk {st.mutex};
      st.connected_keys.insert("client:client-a");
    }
    EXPECT_TRUE(lpd::apply_output(s));
    EXPECT_TRUE(s.hdr_active);
    EXPECT_TRUE(s.output_verified);
  }

}  // namespace
