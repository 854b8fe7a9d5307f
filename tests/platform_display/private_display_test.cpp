// The private display manager against the kscreen-doctor stand-in, a sysfs
// fixture of the own device and a broker that connects in the stand-in.
#include "platform/linux/display/private_display.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/linux/display/display_backend.h"

#include "foundation/log_capture.h"
#include "private_display_fixture.h"
#include "session/launch_session.h"
#include "support/skip.h"

namespace {

  namespace fs = std::filesystem;
  namespace lpd = platf::linux_private_display;
  using display_fixture::json;
  using display_fixture::output;

  class private_manager: public display_fixture::private_display_test {
  protected:
    void SetUp() override {
      private_display_test::SetUp();
      for (const auto *name : {"Virtual-1", "Virtual-2", "Virtual-3", "Virtual-4"}) {
        add_connector(name);
      }
      add_connector("DP-1", false);
      start_connecting_broker();
    }

    std::optional<std::string> pick(const std::string &key, bool exclusive = false, bool shared = false) {
      auto &s = lpd::state();
      const auto configured = lpd::configured_outputs();
      std::lock_guard lk {s.mutex};
      return lpd::pick_output(s, key, exclusive, shared, configured);
    }

    json pool(bool physical = true) {
      json outputs = json::array();
      if (physical) {
        outputs.push_back(output("DP-1", true, true));
      }
      for (const auto *name : {"Virtual-1", "Virtual-2", "Virtual-3", "Virtual-4"}) {
        outputs.push_back(output(name, false, false));
      }
      return outputs;
    }
  };

  TEST_F(private_manager, picks_connects_and_keeps_reservations) {
    set_outputs(pool());
    EXPECT_EQ(pick("client:a"), "Virtual-1");
    EXPECT_EQ(pick("client:b"), "Virtual-2");
    EXPECT_EQ(pick("client:a"), "Virtual-1") << "a reservation survives";
    {
      auto &s = lpd::state();
      std::lock_guard lk {s.mutex};
      EXPECT_TRUE(s.saved_topology);
      EXPECT_EQ(s.connected_keys, (std::set<std::string> {"client:a", "client:b"}));
      // The snapshot is the desktop before the first connection.
      EXPECT_FALSE((*lpd::find_kscreen_output(*s.saved_topology, "Virtual-1"))["connected"]);
    }
    EXPECT_EQ(broker_->requests(), (std::vector<std::string> {"connect Virtual-1", "connect Virtual-2"}));
    EXPECT_EQ(lpd::reserved_output_for_client("a"), "Virtual-1");
  }

  TEST_F(private_manager, pick_table) {
    struct case_t {
      const char *name;
      std::function<void()> before;
      std::string key;
      bool exclusive;
      bool shared;
      std::optional<std::string> picked;
    };
    const auto reserve = [](const std::string &key, const std::string &out) {
      auto &s = lpd::state();
      std::lock_guard lk {s.mutex};
      s.reservations[key] = out;
    };
    const case_t cases[] {
      {"shared mode joins the smallest key's enabled output",
       [&] {
         reserve("client:a", "Virtual-3");
         edit_output("Virtual-3", [](json &o) { o["connected"] = o["enabled"] = true; });
       },
       "client:z", false, true, "Virtual-3"},
      {"shared mode with the output off picks a free one", [&] { reserve("client:a", "Virtual-3"); }, "client:z", false, true, "Virtual-1"},
      {"exclusive picks a free one at once",
       [&] {
         reserve("client:a", "Virtual-3");
         edit_output("Virtual-3", [](json &o) { o["connected"] = o["enabled"] = true; });
       },
       "client:z", true, true, "Virtual-1"},
      {"stale reservation that cannot reconnect is dropped",
       [&] {
         reserve("client:z", "Virtual-9");
       },
       "client:z", false, false, "Virtual-1"},
      {"vanished reservation is reconnected", [&] { reserve("client:z", "Virtual-4"); }, "client:z", false, false, "Virtual-4"},
    };
    for (const auto &c : cases) {
      reset_manager();
      set_outputs(pool());
      c.before();
      EXPECT_EQ(pick(c.key, c.exclusive, c.shared), c.picked) << c.name;
      auto &s = lpd::state();
      std::lock_guard lk {s.mutex};
      EXPECT_EQ(s.reservations[c.key], c.picked.value_or("")) << c.name;
    }
  }

  TEST_F(private_manager, configured_outputs_off_the_device_are_reserved_only_while_connected) {
    {
      std::unique_lock lk {config::config_lock};
      config::video.dd.virtual_display_outputs = {"HDMI-A-1", "Virtual-2"};
    }
    set_outputs(json::array({output("DP-1", true, true), output("HDMI-A-1", false, false), output("Virtual-2", false, false)}));
    EXPECT_EQ(pick("client:a"), "Virtual-2");
    edit_output("HDMI-A-1", [](json &o) { o["connected"] = true; });
    EXPECT_EQ(pick("client:b"), "HDMI-A-1");
    EXPECT_EQ(broker_->requests(), std::vector<std::string> {"connect Virtual-2"}) << "never through the broker";
  }

  TEST_F(private_manager, nothing_left_when_every_connect_fails) {
    broker_.reset();
    broker_ = std::make_unique<display_fixture::broker_t>(broker_path_, [](const std::string &) { return "ERR busy\n"; });
    set_outputs(pool());
    EXPECT_FALSE(pick("client:a"));
    EXPECT_EQ(broker_->requests().size(), 4u);
  }

  // The output connects and publishes for the pick, then is gone from
  // KScreen when the preparation looks again: the preparation fails and
  // must not leave that connector connected and unreserved.
  TEST_F(private_manager, a_preparation_whose_output_is_not_published_disconnects_it) {
    set_outputs(pool());
    broker_.reset();
    broker_ = std::make_unique<display_fixture::broker_t>(broker_path_, [this](const std::string &line) {
      if (line == "connect Virtual-1") {
        auto state = read_state();
        state["next"] = state["outputs"];
        for (auto &o : state["outputs"]) {
          if (o["name"] == "Virtual-1") {
            o["connected"] = o["enabled"] = true;
          }
        }
        // Seen once by the pick's wait, gone on the next query.
        state["lag_left"] = 1;
        write_state(state);
        return std::string {"OK connected Virtual-1\n"};
      }
      return std::string {"OK disconnected Virtual-1\n"};
    });
    {
      std::unique_lock lk {config::config_lock};
      config::video.virtual_display_mode = 1;
    }
    rtsp_stream::launch_session_t session;
    session.unique_id = "a";
    session.private_display_requested = true;
    const auto result = platf::linux_display::active_backend().prepare_for_stream(session, true, true);
    EXPECT_EQ(result.message, "The leased Linux private display was not published by KScreen");
    EXPECT_FALSE(result.private_display);
    EXPECT_TRUE(session.display_failed);
    EXPECT_TRUE(session.private_output_name.empty());
    EXPECT_EQ(broker_->requests(), (std::vector<std::string> {"connect Virtual-1", "disconnect Virtual-1"}));
    EXPECT_FALSE(lpd::reserved_output_for_client("a"));
    auto &s = lpd::state();
    std::lock_guard lk {s.mutex};
    EXPECT_TRUE(s.connected_keys.empty());
  }

  // An application without "virtual-screen" gets a private output from the
  // configured mode: the record then says it uses one (what the launch's
  // composition and activation follow), and a record whose preparation
  // reserved nothing says it does not.
  TEST_F(private_manager, the_record_says_whether_the_preparation_reserved_an_output) {
    struct case_t {
      const char *name;
      bool reserved_before;  // the record used a private output already
      bool broker_connects;
      bool uses_private_display;
    };
    const case_t cases[] {
      {"configured mode, free output", false, true, true},
      {"configured mode, nothing connects", false, false, false},
      {"a record that used one, nothing connects", true, false, false},
    };
    {
      std::unique_lock lk {config::config_lock};
      config::video.virtual_display_mode = 1;
    }
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      reset_manager();
      set_outputs(pool());
      broker_.reset();
      if (c.broker_connects) {
        start_connecting_broker();
      } else {
        broker_ = std::make_unique<display_fixture::broker_t>(broker_path_, [](const std::string &) { return "ERR busy\n"; });
      }
      set_ready({"DP-1"});
      rtsp_stream::launch_session_t session;
      session.unique_id = "a";
      session.private_display_requested = c.reserved_before;
      const auto result = platf::linux_display::active_backend().prepare_for_stream(session, true, true);
      EXPECT_EQ(result.private_display, c.uses_private_display) << result.message;
      EXPECT_EQ(session.private_display_requested, c.uses_private_display);
      EXPECT_EQ(session.private_output_name, c.uses_private_display ? "Virtual-1" : "");
    }
  }

  // A stream's preparation of the client's reserved output: whether it must
  // be configured again, and when it is taken as it is, the HDR state the
  // stream follows.
  TEST_F(private_manager, preparation_of_a_reserved_output_table) {
    struct case_t {
      const char *name;
      const char *enabled;  // the output's "enabled" member, as JSON
      std::optional<bool> hdr;  // its "hdr" member, none when absent
      bool capture_ready;
      bool connected_since_activation;
      bool require_activation;
      int mode;
      bool hdr_requested;
      bool prefer_10bit_sdr;
      bool activation;
      bool warned;
      bool taken_ready;
      bool sdr_fallback;
      bool hdr_active;
    };
    const case_t cases[] {
      {"a resume of an enabled, capture-ready output", "true", {}, true, false, false, 1, false, false, false, false, true, false, false},
      {"a launch configures it again", "true", {}, true, false, true, 1, false, false, false, false, false, false, false},
      {"shared mode takes it as it is even for a launch", "true", {}, true, false, true, 2, false, false, false, false, true, false, false},
      {"enabled but not capture-ready", "true", {}, false, false, false, 1, false, false, true, true, false, false, false},
      {"switched off", "false", {}, true, false, false, 1, false, false, true, false, false, false, false},
      {"enabled given as text reads as switched off", "\"yes\"", {}, true, false, false, 1, false, false, true, false, false, false, false},
      {"connected since its last activation", "true", {}, true, true, false, 1, false, false, true, false, true, false, false},
      {"HDR wanted and on", "true", true, true, false, false, 1, true, false, false, false, true, false, true},
      {"HDR wanted on an output in SDR", "true", false, true, false, false, 1, true, false, false, false, true, true, false},
      {"HDR wanted where KScreen offers no HDR switch", "true", {}, true, false, false, 1, true, false, false, false, true, true, false},
      {"10-bit SDR preferred", "true", false, true, false, false, 1, true, true, false, false, true, false, false},
      {"HDR left to the activation of a launch", "true", false, true, false, true, 1, true, false, false, false, false, false, false},
    };
    for (const auto &c : cases) {
      reset_manager();
      auto outputs = pool();
      for (auto &o : outputs) {
        if (o["name"] == "Virtual-1") {
          o["connected"] = true;
          o["enabled"] = json::parse(c.enabled);
          if (c.hdr) {
            o["hdr"] = *c.hdr;
          }
        }
      }
      set_outputs(outputs);
      set_ready(c.capture_ready ? std::vector<std::string> {"DP-1", "Virtual-1"} : std::vector<std::string> {"DP-1"});
      const std::string key = c.mode == 2 ? "shared" : "client:a";
      {
        auto &s = lpd::state();
        std::lock_guard lk {s.mutex};
        s.reservations[key] = "Virtual-1";
        if (c.connected_since_activation) {
          s.connected_keys.insert(key);
        }
      }
      {
        std::unique_lock lk {config::config_lock};
        config::video.virtual_display_mode = c.mode;
      }
      rtsp_stream::launch_session_t session;
      session.unique_id = "a";
      session.private_display_requested = true;
      session.hdr_requested = c.hdr_requested;
      session.prefer_10bit_sdr = c.prefer_10bit_sdr;
      session.hdr_active = true;  // left from an earlier preparation
      test_support::log_capture_t logs {0, "prepare"};
      const auto result = platf::linux_display::active_backend().prepare_for_stream(session, true, c.require_activation);
      EXPECT_TRUE(result.message.empty()) << c.name << ": " << result.message;
      EXPECT_EQ(result.output_name, "Virtual-1") << c.name;
      EXPECT_EQ(session.private_output_name, "Virtual-1") << c.name;
      EXPECT_EQ(session.recreate_virtual_display, c.activation) << c.name;
      EXPECT_EQ(session.topology_refresh, c.activation) << c.name;
      EXPECT_EQ(logs.out().find("Linux private display: Virtual-1 is enabled in KScreen but unavailable to capture; requiring "
                                "activation before resume.") != std::string::npos,
                c.warned)
        << c.name;
      EXPECT_EQ(session.verification_time.has_value(), c.taken_ready) << c.name;
      EXPECT_EQ(session.hdr_forced_off, c.sdr_fallback) << c.name;
      EXPECT_EQ(session.hdr_active, c.hdr_active) << c.name;
      EXPECT_TRUE(applies().empty()) << c.name << ": preparing changes nothing in KScreen";
    }
  }

  TEST_F(private_manager, release_table) {
    struct case_t {
      const char *name;
      bool other_key_shares;
      std::vector<std::string> ready;
      bool disconnected;
      bool preserved_warning;
    };
    const case_t cases[] {
      {"a capture-ready physical output guards the disconnect", false, {"DP-1", "Virtual-1"}, true, false},
      {"nothing else capture-ready: preserved", false, {"Virtual-1"}, false, true},
      {"another key still holds it", true, {"DP-1"}, false, false},
    };
    for (const auto &c : cases) {
      reset_manager();
      set_outputs(pool());
      ASSERT_EQ(pick("client:a"), "Virtual-1");
      if (c.other_key_shares) {
        auto &s = lpd::state();
        std::lock_guard lk {s.mutex};
        s.reservations["client:b"] = "Virtual-1";
      }
      set_ready(c.ready);
      const auto before = broker_->requests().size();
      test_support::log_capture_t logs {0, "release"};
      EXPECT_TRUE(lpd::release_client_output("a")) << c.name;
      EXPECT_FALSE(lpd::reserved_output_for_client("a")) << c.name;
      const auto requests = broker_->requests();
      EXPECT_EQ(requests.size() > before && requests.back() == "disconnect Virtual-1", c.disconnected) << c.name;
      EXPECT_EQ(logs.out().find("preserving released output Virtual-1 because no distinct capture-ready scanout can guard its disconnect.") !=
                  std::string::npos,
                c.preserved_warning)
        << c.name;
    }
  }

  TEST_F(private_manager, a_failed_disconnect_keeps_the_reservation) {
    set_outputs(pool());
    ASSERT_EQ(pick("client:a"), "Virtual-1");
    set_ready({"DP-1"});
    broker_.reset();
    EXPECT_FALSE(lpd::release_client_output("a"));
    EXPECT_EQ(lpd::reserved_output_for_client("a"), "Virtual-1");
  }

  TEST_F(private_manager, remembered_scales_table) {
    struct case_t {
      json scale;
      bool enabled;
      bool stored;
    };
    const case_t cases[] {{0.2, true, false}, {6.0, true, false}, {0.25, true, true}, {5.0, true, true}, {1.5, false, false}, {"1.5", true, false}};
    for (const auto &c : cases) {
      reset_manager();
      auto o = output("Virtual-1", true, c.enabled);
      o["scale"] = c.scale;
      auto &s = lpd::state();
      std::lock_guard lk {s.mutex};
      s.remember_output_scale("client:scale-test", &o);
      EXPECT_EQ(s.remembered_scales.contains("client:scale-test"), c.stored) << c.scale.dump();
      if (c.stored) {
        EXPECT_EQ(lpd::saved_scale(s, "client:scale-test"), c.scale.get<double>());
      }
    }
  }

  TEST_F(private_manager, reservation_keys) {
    rtsp_stream::launch_session_t session;
    session.id = 42;
    EXPECT_EQ(lpd::reservation_key(session, true), "shared");
    EXPECT_EQ(lpd::reservation_key(session, false), "session:42");
    // The claimed uniqueid is not an identity: the key must equal the one
    // the desired display is registered under.
    session.claimed_uniqueid = "u";
    EXPECT_EQ(lpd::reservation_key(session, false), "session:42");
    session.unique_id = "cert";
    EXPECT_EQ(lpd::reservation_key(session, false), "client:cert");
    session.display_identity = "owner";
    EXPECT_EQ(lpd::reservation_key(session, false), "client:owner");
  }

  TEST_F(private_manager, remote_hdr_follows_what_the_output_can_show) {
    set_outputs(pool());
    ASSERT_EQ(pick("client:a"), "Virtual-1");
    remote_display_topology::mode_t mode;
    mode.hdr = true;
    // KWin 5.27 lists no "hdr" member: HDR cannot be switched on there.
    test_support::log_capture_t logs {0, "hdr"};
    lpd::remote_check_hdr("a", mode);
    EXPECT_FALSE(mode.hdr);
    EXPECT_NE(logs.out().find("the reserved private output for client 'a' cannot apply HDR; downgrading this stream to SDR."), std::string::npos);
    edit_output("Virtual-1", [](json &o) { o["hdr"] = false; });
    mode.hdr = true;
    lpd::remote_check_hdr("a", mode);
    EXPECT_TRUE(mode.hdr);
  }

  TEST_F(private_manager, remote_capture_output_waits_for_the_mode_and_the_capture_list) {
    set_outputs(pool());
    remote_display_topology::mode_t mode;
    EXPECT_FALSE(lpd::remote_capture_output("nobody", mode));
    ASSERT_EQ(pick("client:a"), "Virtual-1");
    set_ready({"Virtual-1"});
    EXPECT_EQ(lpd::remote_capture_output("a", mode), "Virtual-1");
    mode.refresh_hz = 120;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(lpd::remote_capture_output("a", mode));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds {900});
  }

  TEST_F(private_manager, continuing_with_the_current_output) {
    set_outputs(pool());
    ASSERT_EQ(pick("client:a"), "Virtual-1");
    rtsp_stream::launch_session_t session;
    session.private_output_name = "Virtual-1";
    session.hdr_requested = true;
    session.recreate_virtual_display = true;
    set_ready({"Virtual-1"});
    EXPECT_TRUE(lpd::continue_with_current_output(session));
    EXPECT_TRUE(session.hdr_forced_off);
    EXPECT_FALSE(session.hdr_active);
    EXPECT_FALSE(session.recreate_virtual_display);
    EXPECT_TRUE(session.topology_refresh);
    EXPECT_TRUE(session.verification_time);
    rtsp_stream::launch_session_t unseen;
    unseen.private_output_name = "Virtual-2";
    unseen.recreate_virtual_display = true;
    EXPECT_FALSE(lpd::continue_with_current_output(unseen));
    EXPECT_TRUE(unseen.recreate_virtual_display);
  }

  // The gate closes for the rest of the process, so this runs in a child.
  TEST_F(private_manager, after_shutdown_release_and_disconnect_succeed_and_connect_fails) {
    set_outputs(pool());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
      {
        ASSERT_EQ(pick("client:a"), "Virtual-1");
        lpd::begin_shutdown();
        const auto sent = broker_->requests().size();
        const bool ok = lpd::release_client_output("a") && lpd::disconnect_private_output("Virtual-1") && !pick("client:b") &&
                        broker_->requests().size() == sent;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  }

  // An exchange in flight ends before begin_shutdown returns; none starts
  // afterwards.
  TEST_F(private_manager, shutdown_waits_for_an_exchange_in_flight) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
      {
        std::atomic<bool> answered {false};
        std::atomic<bool> asked {false};
        broker_.reset();
        broker_ = std::make_unique<display_fixture::broker_t>(broker_path_, [&](const std::string &) {
          asked = true;
          std::this_thread::sleep_for(std::chrono::milliseconds {300});
          answered = true;
          return std::string {"OK disconnected Virtual-1\n"};
        });
        std::thread exchange {[] { (void) lpd::disconnect_private_output("Virtual-1"); }};
        for (int i = 0; i < 500 && !asked; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds {10});
        }
        lpd::begin_shutdown();
        const bool waited = answered.load();
        exchange.join();
        const auto sent = broker_->requests().size();
        const bool refused = lpd::disconnect_private_output("Virtual-2") && broker_->requests().size() == sent;
        std::exit(asked && waited && refused ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  }

  // Whether private outputs can be offered, and the capability report that
  // carries it: each requirement missing on its own, and the connected test
  // of a configured connector off the own device.
  TEST_F(private_manager, private_outputs_are_available_when_everything_they_need_is_there) {
    if (::geteuid() != 0) {
      QM_SKIP_MACHINE() << "only a root-owned broker socket is trusted; this test's broker runs as a non-root user";
    }
    add_connector("HDMI-A-1", false);
    add_connector("HDMI-A-2", false);
    std::ofstream {root_ / "devices/pci0000:00/drm/card0/card0-HDMI-A-2/status"} << "disconnected\n";
    const auto empty_bin = root_ / "empty-bin";
    fs::create_directories(empty_bin);
    struct case_t {
      const char *name;
      std::vector<std::string> configured;
      bool kscreen_doctor;
      bool broker_socket;
      bool available;
    };
    const case_t cases[] {
      {"discovered private connectors", {}, true, true, true},
      {"configured private connector", {"Virtual-3"}, true, true, true},
      {"configured monitor plugged in", {"HDMI-A-1"}, true, true, true},
      {"configured monitor unplugged", {"HDMI-A-2"}, true, true, false},
      {"configured name without a connector", {"HDMI-A-9"}, true, true, false},
      {"configured: unplugged, then plugged in", {"HDMI-A-2", "HDMI-A-1"}, true, true, true},
      {"no kscreen-doctor", {}, false, true, false},
      {"no broker socket", {}, true, false, false},
    };
    const std::string path = std::getenv("PATH");
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      {
        std::unique_lock lk {config::config_lock};
        config::video.dd.virtual_display_outputs = c.configured;
      }
      ::setenv("PATH", c.kscreen_doctor ? path.c_str() : empty_bin.c_str(), 1);
      if (!c.broker_socket) {
        lpd::detail::set_broker_socket_path((root_ / "absent.sock").string());
      }
      EXPECT_EQ(lpd::private_outputs_available(), c.available);
      const auto caps = platf::linux_display::active_backend().capabilities();
      EXPECT_EQ(caps.driver_ready, c.available);
      // Offered wherever KScreen can configure a connector of the set, ready or not.
      EXPECT_EQ(caps.capable, c.kscreen_doctor);
      ::setenv("PATH", path.c_str(), 1);
      lpd::detail::set_broker_socket_path(broker_path_);
    }
  }

  // Which /sys/class/drm entries are private connectors: a connector entry
  // of a card under the own device, listed once however many cards carry
  // its name.
  TEST_F(private_manager, private_connectors_are_connector_entries_under_the_own_device) {
    for (const auto *entry : {"card0", "card1-", "renderD128", "version"}) {
      const auto target = root_ / "devices/faux/kestrabel/drm" / entry;
      fs::create_directories(target);
      fs::create_symlink(target, drm_root_ / entry);
    }
    // Outside the own device although named like its connectors.
    const auto outside = root_ / "devices/platform/other/drm/card2/card2-Virtual-5";
    fs::create_directories(outside);
    fs::create_symlink(outside, drm_root_ / "card2-Virtual-5");
    // A second card of the own device with a name the first has too.
    const auto again = root_ / "devices/faux/kestrabel/drm/card3/card3-Virtual-2";
    fs::create_directories(again);
    fs::create_symlink(again, drm_root_ / "card3-Virtual-2");
    // A broken link.
    fs::create_symlink(root_ / "nowhere", drm_root_ / "card4-Virtual-6");
    EXPECT_EQ(lpd::list_private_connectors(), (std::vector<std::string> {"Virtual-1", "Virtual-2", "Virtual-3", "Virtual-4"}));
    EXPECT_FALSE(lpd::is_private_connector("Virtual-5"));
    EXPECT_FALSE(lpd::is_private_connector("DP-1"));
    {
      std::unique_lock lk {config::config_lock};
      config::video.dd.virtual_display_outputs = {"HDMI-A-1"};
    }
    EXPECT_EQ(lpd::private_connector_set(), std::set<std::string> {"HDMI-A-1"});
    EXPECT_FALSE(lpd::is_private_connector("HDMI-A-1"));
    EXPECT_TRUE(lpd::is_private_display("HDMI-A-1"));
    EXPECT_FALSE(lpd::is_private_display("Virtual-1"));
  }

  // The kernel's own cards (vkms in the device guest) are outside the own
  // virtual device: none of their connectors is a private one.
  TEST(private_connectors, the_kernels_own_cards_are_never_private) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const bool vkms = fs::exists("/sys/module/vkms", ec);
    if (!vkms) {
      // The guest always loads one: there its absence is a broken guest.
      ASSERT_FALSE(display_fixture::in_device_guest()) << "the device guest loaded no vkms card";
      QM_SKIP_MACHINE() << "no vkms card is loaded (the device guest loads one)";
    }
    std::vector<std::string> kernel_connectors;
    for (fs::directory_iterator it {"/sys/class/drm", ec}; !ec && it != fs::directory_iterator {}; it.increment(ec)) {
      const auto name = it->path().filename().string();
      if (name.starts_with("card") && name.find('-') != std::string::npos) {
        kernel_connectors.push_back(name.substr(name.find('-') + 1));
      }
    }
    ASSERT_FALSE(kernel_connectors.empty()) << "vkms is loaded but lists no connector";
    EXPECT_TRUE(lpd::list_private_connectors().empty());
    for (const auto &c : kernel_connectors) {
      EXPECT_FALSE(lpd::is_private_connector(c)) << c;
      // vkms gives no EDID: only the own device's connectors count as HDR10 without one.
      EXPECT_FALSE(lpd::connector_supports_hdr10(c)) << c;
    }
  }

}  // namespace
