// The private display step of /launch and /resume: registration with the
// remote display topology, deferral, reuse, roll-back, verification of the
// published output, and the physical monitor list.
#include "nvhttp/private_display_compose.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/records/config.h"
#include "session/launch_session.h"

namespace {

  using nlohmann::json;
  using remote_display_topology::coordinator_t;
  using remote_display_topology::hook_settings_t;
  using remote_display_topology::mode_t;
  using session_ptr = std::shared_ptr<rtsp_stream::launch_session_t>;

  class compose: public testing::Test {
  protected:
    coordinator_t &c = coordinator_t::instance();
    int saved_mode = 1;
    int apply_calls = 0;
    bool apply_result = true;

    void SetUp() override {
      reset();
      std::unique_lock lk {config::config_lock};
      saved_mode = config::video.virtual_display_mode;
      config::video.virtual_display_mode = 1;
    }

    void TearDown() override {
      reset();
      std::unique_lock lk {config::config_lock};
      config::video.virtual_display_mode = saved_mode;
    }

    void reset() {
      std::lock_guard lk {c.mutex};
      c.clients.clear();
      c.physical_nodes.clear();
      c.runtime = {};
      c.desired_generation_counter = 0;
      c.order_counter = 0;
    }

    // A topology apply that succeeds or fails on demand and counts its calls.
    void install_apply() {
      std::lock_guard lk {c.mutex};
      c.runtime.apply_topology = [this](const std::vector<remote_display_topology::node_t> &, const hook_settings_t &) {
        ++apply_calls;
        return apply_result;
      };
    }

    void add_entry(const std::string &id, bool desired, bool lease, mode_t mode = {}) {
      std::lock_guard lk {c.mutex};
      auto &client = c.clients[id];
      client.order = ++c.order_counter;
      client.effective_mode = mode;
      if (desired) {
        client.desired = true;
        client.requested_mode = mode;
        client.desired_generation = ++c.desired_generation_counter;
      }
      if (lease) {
        client.monitor_lease = true;
        client.monitor_mode = mode;
      }
    }

    std::optional<coordinator_t::client_t> entry(const std::string &id) {
      std::lock_guard lk {c.mutex};
      const auto it = c.clients.find(id);
      if (it == c.clients.end()) {
        return std::nullopt;
      }
      return it->second;
    }

    std::size_t entry_count() {
      std::lock_guard lk {c.mutex};
      return c.clients.size();
    }

    static session_ptr record(const std::string &identity = "client-a") {
      auto s = std::make_shared<rtsp_stream::launch_session_t>();
      s->kind = 3;
      s->private_display_requested = true;
      s->display_identity = identity;
      s->unique_id = "unique-" + identity;
      s->paired_client_name = "Phone of " + identity;
      s->width = 2560;
      s->height = 1440;
      s->refresh_mhz = 120000;
      s->private_output_name = "Virtual-1";
      return s;
    }
  };

  TEST_F(compose, records_without_a_per_client_display_are_not_applicable) {
    struct case_t {
      const char *name;
      void (*shape)(rtsp_stream::launch_session_t &);
      int configured_mode;
    };
    const case_t cases[] = {
      {"no private display requested", [](auto &s) { s.private_display_requested = false; }, 1},
      {"record asks for the shared display", [](auto &s) { s.virtual_display_mode = 2; }, 1},
      {"configuration says shared", [](auto &) {}, 2},
      {"Remote Input", [](auto &s) { s.kind = 1; }, 1},
      {"Remote Monitor", [](auto &s) { s.kind = 2; }, 1},
    };
    for (const auto &tc : cases) {
      SCOPED_TRACE(tc.name);
      {
        std::unique_lock lk {config::config_lock};
        config::video.virtual_display_mode = tc.configured_mode;
      }
      auto s = record();
      tc.shape(*s);
      EXPECT_EQ(nvhttp::compose_private_display(s), nvhttp::not_applicable);
      EXPECT_EQ(s->desired_generation, 0u);
      EXPECT_EQ(entry_count(), 0u);
    }
  }

  TEST_F(compose, record_mode_overrides_the_configured_shared_mode) {
    {
      std::unique_lock lk {config::config_lock};
      config::video.virtual_display_mode = 2;
    }
    auto s = record();
    s->virtual_display_mode = 1;
    EXPECT_EQ(nvhttp::compose_private_display(s), nvhttp::ready);
    EXPECT_TRUE(entry("client-a"));
  }

  TEST_F(compose, a_composed_record_is_ready_without_touching_the_coordinator) {
    auto s = record();
    s->desired_generation = 5;
    EXPECT_EQ(nvhttp::compose_private_display(s), nvhttp::ready);
    EXPECT_EQ(entry_count(), 0u);
    EXPECT_EQ(s->desired_generation, 5u);

    // The same record a second time after a real registration.
    auto first = record("client-b");
    ASSERT_EQ(nvhttp::compose_private_display(first), nvhttp::ready);
    const auto generation = first->desired_generation;
    ASSERT_NE(generation, 0u);
    EXPECT_EQ(nvhttp::compose_private_display(first), nvhttp::ready);
    EXPECT_EQ(first->desired_generation, generation);
    EXPECT_EQ(entry("client-b")->desired_generation, generation);
  }

  TEST_F(compose, sole_first_client_defers_the_modeset_to_the_display_apply) {
    install_apply();
    auto s = record();
    s->hdr_requested = true;
    EXPECT_EQ(nvhttp::compose_private_display(s), nvhttp::ready);
    EXPECT_TRUE(s->topology_refresh);
    EXPECT_TRUE(s->newly_desired);
    EXPECT_EQ(s->desired_generation, 1u);
    EXPECT_FALSE(s->output_verified);
    EXPECT_EQ(apply_calls, 0);

    const auto e = entry("client-a");
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->desired);
    EXPECT_EQ(e->desired_generation, 1u);
    EXPECT_EQ(e->order, 1u);
    EXPECT_EQ(e->label, "Phone of client-a");
    // The topology works in hertz: the record's 120000 mHz is 120 Hz.
    const mode_t wanted {2560, 1440, 120, true};
    EXPECT_EQ(e->requested_mode, wanted);
    EXPECT_EQ(e->effective_mode, wanted);
  }

  TEST_F(compose, launch_refresh_becomes_hertz) {
    // Values 1 to 999 are already whole hertz; larger ones are millihertz.
    for (const auto &[rate, hz] : {std::pair {60, 60}, std::pair {999, 999}, std::pair {59940, 60}, std::pair {119880, 120},
                                   std::pair {1000, 1}}) {
      reset();
      auto s = record();
      s->refresh_mhz = rate;
      ASSERT_EQ(nvhttp::compose_private_display(s), nvhttp::ready);
      EXPECT_EQ(entry("client-a")->requested_mode->refresh_hz, hz) << rate;
    }
  }

  TEST_F(compose, effective_hdr_request_excludes_10bit_sdr_and_forced_off) {
    for (const auto &[prefer_10bit_sdr, forced_off] : {std::pair {true, false}, std::pair {false, true}}) {
      reset();
      auto s = record();
      s->hdr_requested = true;
      s->prefer_10bit_sdr = prefer_10bit_sdr;
      s->hdr_forced_off = forced_off;
      ASSERT_EQ(nvhttp::compose_private_display(s), nvhttp::ready);
      EXPECT_FALSE(entry("client-a")->requested_mode->hdr);
    }
  }

  TEST_F(compose, key_is_the_display_identity_else_the_unique_id) {
    auto s = record();
    ASSERT_EQ(nvhttp::compose_private_display(s), nvhttp::ready);
    EXPECT_TRUE(entry("client-a"));

    reset();
    auto t = record();
    t->display_identity.clear();
    ASSERT_EQ(nvhttp::compose_private_display(t), nvhttp::ready);
    EXPECT_TRUE(entry("unique-client-a"));
    EXPECT_FALSE(entry("client-a"));
  }

  TEST_F(compose, capacity_is_four_identities) {
    for (const auto *id : {"one", "two", "three", "four"}) {
      add_entry(id, true, false);
    }
    auto fifth = record("five");
    EXPECT_EQ(nvhttp::compose_private_display(fifth), nvhttp::capacity_exhausted);
    EXPECT_TRUE(fifth->capacity_exhausted);
    EXPECT_TRUE(fifth->display_failed);
    EXPECT_EQ(fifth->desired_generation, 0u);
    EXPECT_EQ(entry_count(), 4u);

    // A known identity still gets through registration.
    auto known = record("three");
    EXPECT_NE(nvhttp::compose_private_display(known), nvhttp::capacity_exhausted);
    EXPECT_FALSE(known->capacity_exhausted);
  }

  TEST_F(compose, empty_key_counts_as_no_room) {
    auto s = record("");
    s->unique_id.clear();
    EXPECT_EQ(nvhttp::compose_private_display(s), nvhttp::capacity_exhausted);
    EXPECT_TRUE(s->capacity_exhausted);
    EXPECT_TRUE(s->display_failed);
    EXPECT_EQ(entry_count(), 0u);
  }

  TEST_F(compose, failed_publish_withdraws_the_new_display) {
    add_entry("other", true, false);
    for (const bool with_apply : {false, true}) {
      SCOPED_TRACE(with_apply ? "apply fails" : "no apply hook");
      if (with_apply) {
        apply_result = false;
        install_apply();
      }
      auto s = record();
      EXPECT_EQ(nvhttp::compose_private_display(s), nvhttp::failed);
      EXPECT_EQ(s->desired_generation, 0u);
      EXPECT_FALSE(s->newly_desired);
      EXPECT_TRUE(s->display_failed);
      EXPECT_FALSE(s->topology_refresh);
      EXPECT_FALSE(entry("client-a"));
      EXPECT_TRUE(entry("other"));
    }
  }

  TEST_F(compose, leased_display_keeps_its_mode_and_entry_when_publish_fails) {
    const mode_t lease_mode {1280, 720, 60, false};
    add_entry("client-a", false, true, lease_mode);
    auto s = record();
    // A lease is held, so there is no deferral; without an apply hook the
    // publish fails.
    EXPECT_EQ(nvhttp::compose_private_display(s), nvhttp::failed);
    const auto e = entry("client-a");
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->monitor_lease);
    EXPECT_FALSE(e->desired);
    EXPECT_EQ(e->effective_mode, lease_mode);
    EXPECT_TRUE(s->display_failed);
  }

  TEST_F(compose, failed_verification_withdraws_only_a_newly_desired_display) {
    install_apply();
    add_entry("other", true, false);
    // Published fine, but this host's KScreen shows no such output.
    auto s = record();
    EXPECT_EQ(nvhttp::compose_private_display(s), nvhttp::failed);
    EXPECT_EQ(apply_calls, 2);  // the publish and the roll-back's republish
    EXPECT_TRUE(s->display_failed);
    EXPECT_EQ(s->desired_generation, 0u);
    EXPECT_FALSE(s->newly_desired);
    EXPECT_FALSE(s->output_verified);
    EXPECT_FALSE(entry("client-a"));

    // A display another record registered stays when this one fails.
    const auto kept = entry("other")->desired_generation;
    auto again = record("other");
    EXPECT_EQ(nvhttp::compose_private_display(again), nvhttp::failed);
    ASSERT_TRUE(entry("other"));
    EXPECT_TRUE(entry("other")->desired);
    EXPECT_EQ(entry("other")->desired_generation, kept);
  }

  TEST_F(compose, retained_display_keeps_its_generation_and_skips_the_modeset) {
    install_apply();
    auto launch = record();
    ASSERT_EQ(nvhttp::compose_private_display(launch), nvhttp::ready);
    const auto generation = launch->desired_generation;
    add_entry("other", true, false);

    struct case_t {
      const char *name;
      bool topology_refresh;
      int applies;
    };
    for (const auto &tc : {case_t {"reuse", false, 0}, case_t {"refresh asked by prepare", true, 1}}) {
      SCOPED_TRACE(tc.name);
      apply_calls = 0;
      auto resume = record();
      resume->topology_refresh = tc.topology_refresh;
      resume->width = 1920;
      resume->height = 1080;
      // Verification cannot succeed without KScreen; what matters is which
      // generation the record got and what was published on the way.
      EXPECT_EQ(nvhttp::compose_private_display(resume), nvhttp::failed);
      EXPECT_EQ(apply_calls, tc.applies);
      const auto e = entry("client-a");
      ASSERT_TRUE(e);
      EXPECT_TRUE(e->desired);
      EXPECT_EQ(e->desired_generation, generation);
      EXPECT_EQ(e->requested_mode->width, 1920);
    }
  }

  TEST_F(compose, pending_withdrawal_is_replaced_by_a_new_generation) {
    add_entry("client-a", true, false);
    {
      std::lock_guard lk {c.mutex};
      c.clients["client-a"].release_pending = true;
    }
    auto s = record();
    ASSERT_EQ(nvhttp::compose_private_display(s), nvhttp::ready);  // sole client: deferred
    EXPECT_TRUE(s->newly_desired);
    EXPECT_EQ(s->desired_generation, 2u);
    EXPECT_FALSE(entry("client-a")->release_pending);
  }

  // ---- verification of the published output ----

  TEST(compose_verification, published_state_decides_the_outcome) {
    struct case_t {
      const char *name;
      std::optional<json> document;
      bool hdr_wanted;
      bool hdr10;
      bool verified;
      bool hdr_active;
      bool hdr_forced_off;
    };
    const auto doc = [](json output) {
      output["name"] = "Virtual-1";
      return std::optional<json> {json {{"outputs", json::array({json {{"name", "HDMI-A-1"}}, output})}}};
    };
    const case_t cases[] = {
      {"KScreen query failed", std::nullopt, false, false, false, false, false},
      {"output absent", json {{"outputs", json::array()}}, false, false, false, false, false},
      {"not connected", doc({{"connected", false}, {"enabled", true}}), false, false, false, false, false},
      {"not enabled", doc({{"connected", true}, {"enabled", false}}), false, false, false, false, false},
      {"members missing", doc(json::object()), false, false, false, false, false},
      {"SDR", doc({{"connected", true}, {"enabled", true}}), false, true, true, false, false},
      {"HDR on", doc({{"connected", true}, {"enabled", true}, {"hdr", true}}), true, true, true, true, false},
      {"HDR off on a capable output", doc({{"connected", true}, {"enabled", true}, {"hdr", false}}), true, true, true, false, true},
      {"EDID lacks HDR10", doc({{"connected", true}, {"enabled", true}, {"hdr", true}}), true, false, true, false, true},
    };
    for (const auto &tc : cases) {
      SCOPED_TRACE(tc.name);
      rtsp_stream::launch_session_t s;
      s.private_display_requested = true;
      s.private_output_name = "Virtual-1";
      std::string asked;
      const auto supports = [&](const std::string &name) {
        asked = name;
        return tc.hdr10;
      };
      EXPECT_EQ(nvhttp::detail::verify_published_output(s, tc.document, tc.hdr_wanted, supports), tc.verified);
      EXPECT_EQ(s.output_verified, tc.verified);
      EXPECT_EQ(s.verification_time.has_value(), tc.verified);
      EXPECT_EQ(s.hdr_active, tc.hdr_active);
      EXPECT_EQ(s.hdr_forced_off, tc.hdr_forced_off);
      if (tc.verified) {
        EXPECT_EQ(asked, "Virtual-1");  // asked whether or not HDR is wanted
      }
    }
  }

  TEST(compose_verification, record_without_private_output_fails) {
    const std::optional<json> document = json {{"outputs", json::array({json {{"name", ""}, {"connected", true}, {"enabled", true}}})}};
    rtsp_stream::launch_session_t s;
    s.private_display_requested = true;
    EXPECT_FALSE(nvhttp::detail::verify_published_output(s, document, false, nullptr));
    s.private_output_name = "Virtual-1";
    s.private_display_requested = false;
    EXPECT_FALSE(nvhttp::detail::verify_published_output(s, document, false, nullptr));
  }

  TEST(compose_verification, non_boolean_member_is_a_json_type_error) {
    const std::optional<json> document =
      json {{"outputs", json::array({json {{"name", "Virtual-1"}, {"connected", true}, {"enabled", "yes"}}})}};
    rtsp_stream::launch_session_t s;
    s.private_display_requested = true;
    s.private_output_name = "Virtual-1";
    EXPECT_THROW(nvhttp::detail::verify_published_output(s, document, false, nullptr), json::type_error);
  }

  // ---- physical monitor list ----

  display_device::EnumeratedDevice device(const std::string &id, std::uint32_t w = 1920, std::uint32_t h = 1080) {
    display_device::EnumeratedDevice d;
    d.device_id = id;
    d.display_name = id;
    d.friendly_name = "Monitor " + id;
    d.info = decltype(d.info)::value_type {};
    d.info->resolution.width = w;
    d.info->resolution.height = h;
    d.info->refresh_rate = 60.0;
    return d;
  }

  std::vector<std::string> ids_of(const std::vector<remote_display_topology::node_t> &nodes) {
    std::vector<std::string> ids;
    for (const auto &n : nodes) {
      ids.push_back(n.id);
    }
    return ids;
  }

  TEST(physical_monitors, which_devices_become_nodes) {
    std::vector<display_device::EnumeratedDevice> devices {device("DP-1"), device("Virtual-1"), device("HDMI-A-1"),
                                                           device("Virtual-2")};
    auto no_info = device("DP-2");
    no_info.info.reset();
    devices.push_back(no_info);
    auto unnamed = device("DP-3");
    unnamed.display_name.clear();
    devices.push_back(unnamed);

    nvhttp::detail::monitor_context_t idle;
    idle.private_connectors = {"Virtual-1", "Virtual-2"};

    struct case_t {
      const char *name;
      std::string current;
      bool current_private;
      std::set<std::string> reserved;
      std::vector<std::string> active_ids;
      std::string owner;
      std::vector<std::string> expected;
    };
    const case_t cases[] = {
      {"no stream: every physical monitor", "", false, {}, {}, "", {"DP-1", "HDMI-A-1"}},
      {"stream on a physical output", "DP-1", false, {}, {}, "owner", {"DP-1", "HDMI-A-1"}},
      {"stream on the shared private output", "Virtual-1", true, {}, {}, "", {"Virtual-1"}},
      {"named after the game's owner", "Virtual-1", true, {}, {"someone"}, "owner", {"owner"}},
      {"owner is an active client", "Virtual-1", true, {}, {"owner"}, "owner", {"owner:streamed"}},
      {"a client's reserved output is left out", "Virtual-1", true, {"Virtual-1"}, {"owner"}, "owner", {}},
    };
    for (const auto &tc : cases) {
      SCOPED_TRACE(tc.name);
      auto context = idle;
      context.current_output = tc.current;
      context.current_is_private = tc.current_private;
      context.reserved_outputs = tc.reserved;
      context.active_client_ids = tc.active_ids;
      context.owner_uuid = tc.owner;
      const auto nodes = nvhttp::detail::physical_monitor_nodes(devices, context);
      EXPECT_EQ(ids_of(nodes), tc.expected);
      for (const auto &n : nodes) {
        EXPECT_TRUE(n.existing_output);
        EXPECT_TRUE(n.active);
        EXPECT_EQ(n.physical, tc.current_private ? false : true);
        EXPECT_EQ(n.output_name, tc.current_private ? "Virtual-1" : n.id);
      }
    }
  }

  TEST(physical_monitors, node_fields_from_the_device) {
    auto d = device("DP-1", 2560, 1440);
    d.friendly_name.clear();
    d.display_name = "DELL U2720Q";
    d.info->primary = true;
    d.info->origin_point = {-2560, 120};
    d.info->refresh_rate = display_device::Rational {59940, 1000};
    d.info->resolution_scale = 1.25;
    d.info->hdr_state = display_device::HdrState::Enabled;
    const auto nodes = nvhttp::detail::physical_monitor_nodes({d}, {});
    ASSERT_EQ(nodes.size(), 1u);
    const auto &n = nodes.front();
    EXPECT_EQ(n.id, "DP-1");
    EXPECT_EQ(n.output_name, "DP-1");
    EXPECT_EQ(n.label, "DELL U2720Q");
    EXPECT_TRUE(n.physical);
    EXPECT_TRUE(n.primary);
    EXPECT_EQ(n.x, -2560);
    EXPECT_EQ(n.y, 120);
    EXPECT_EQ(n.mode, (mode_t {2560, 1440, 60, true}));
    EXPECT_EQ(n.logical_width, 2048u);
    EXPECT_EQ(n.logical_height, 1152u);
  }

  TEST(physical_monitors, scale_and_refresh_edge_values) {
    using scale_t = std::variant<double, display_device::Rational>;
    struct case_t {
      const char *name;
      scale_t scale;
      scale_t refresh;
      std::uint32_t logical_width;
      std::uint32_t logical_height;
      std::int32_t refresh_hz;
    };
    const case_t cases[] = {
      {"scale 1.25", 1.25, 143.9, 1536, 864, 144},
      {"rational scale 3/2", display_device::Rational {3, 2}, 59.5, 1280, 720, 60},
      {"scale below 0.01", 0.001, 60.0, 192000, 108000, 60},
      {"rational scale over 0", display_device::Rational {5, 0}, display_device::Rational {60, 0}, 1920, 1080, 0},
      {"no refresh", 1.0, 0.0, 1920, 1080, 0},
    };
    for (const auto &tc : cases) {
      SCOPED_TRACE(tc.name);
      auto d = device("DP-1");
      d.info->resolution_scale = tc.scale;
      d.info->refresh_rate = tc.refresh;
      const auto nodes = nvhttp::detail::physical_monitor_nodes({d}, {});
      ASSERT_EQ(nodes.size(), 1u);
      EXPECT_EQ(nodes[0].logical_width, tc.logical_width);
      EXPECT_EQ(nodes[0].logical_height, tc.logical_height);
      EXPECT_EQ(nodes[0].mode.refresh_hz, tc.refresh_hz);
      EXPECT_FALSE(nodes[0].mode.hdr);
    }
  }

  TEST_F(compose, publish_keeps_the_list_when_devices_cannot_be_enumerated) {
    // This host's display backend cannot read the desktop (no KScreen), so
    // the previous list stays.
    remote_display_topology::node_t kept;
    kept.id = "DP-9";
    {
      std::lock_guard lk {c.mutex};
      c.physical_nodes = {kept};
    }
    nvhttp::publish_physical_monitors(false);
    std::lock_guard lk {c.mutex};
    ASSERT_EQ(c.physical_nodes.size(), 1u);
    EXPECT_EQ(c.physical_nodes[0].id, "DP-9");
  }

}  // namespace
