// The client display layout's placement rules (paired clients, one primary,
// known anchors, no anchor cycle), the physical monitors as the desktop's
// KScreen lists them (a kscreen-doctor stand-in on PATH), and the layout
// answers over real TLS.
#include <gtest/gtest.h>

#include <cstdlib>

#include "confighttp/layout_endpoints.h"
#include "console_fixture.h"
#include "nvhttp/client_store.h"
#include "platform/linux/display/topology_coordinator.h"

namespace {

  using nlohmann::json;

  json placement(const char *kind, const char *anchor, bool primary = false) {
    json p {{"anchor_kind", kind}, {"anchor_id", anchor}, {"edge", "right"}, {"alignment", "center"}, {"gap_px", 0}};
    if (primary) {
      p["primary"] = true;
    }
    return p;
  }

  json layout(json placements) {
    return {{"version", 1}, {"placements", std::move(placements)}};
  }

  TEST(display_layout, placement_table) {
    const std::set<std::string> paired {"A", "B", "C", "D"};
    const std::set<std::string> monitors {"screen", "HDMI-1"};
    struct case_t {
      const char *what;
      json body;
      std::string refusal;
    };
    auto gap = [](json p, json value) {
      p["gap_px"] = std::move(value);
      return p;
    };
    const case_t cases[] {
      {"empty", layout(json::object()), ""},
      {"version 1.0", {{"version", 1.0}, {"placements", json::object()}}, "Layout must be version 1 with an object of placements."},
      {"version text", {{"version", "1"}, {"placements", json::object()}}, "Layout must be version 1 with an object of placements."},
      {"placements array", {{"version", 1}, {"placements", json::array()}}, "Layout must be version 1 with an object of placements."},
      {"fractional gap", layout({{"A", gap(placement("physical", "screen"), 10.5)}}), "Every layout placement must use the expected field types."},
      {"negative gap", layout({{"A", gap(placement("physical", "screen"), -1)}}), "Placement has an unsupported anchor, edge, alignment, or gap."},
      {"gap too big", layout({{"A", gap(placement("physical", "screen"), 100001)}}), "Placement has an unsupported anchor, edge, alignment, or gap."},
      {"largest gap", layout({{"A", gap(placement("physical", "screen"), 100000)}}), ""},
      {"primary text", layout({{"A", [] {
                                  auto p = placement("physical", "screen");
                                  p["primary"] = "yes";
                                  return p;
                                }()}}),
       "Placement primary must be a boolean."},
      {"unpaired", layout({{"Z", placement("physical", "screen")}}), "Every placement must name a paired client."},
      {"two primaries", layout({{"A", placement("physical", "screen", true)}, {"B", placement("physical", "screen", true)}}),
       "Only one client display may be primary."},
      {"self anchor", layout({{"A", placement("client", "A")}}), "A client placement cannot anchor to itself or an unknown client."},
      {"unknown client anchor", layout({{"A", placement("client", "Z")}}), "A client placement cannot anchor to itself or an unknown client."},
      {"unknown monitor", layout({{"A", placement("physical", "DP-9")}}), "A physical placement must anchor to a currently known monitor device path."},
      {"chain to a monitor", layout({{"A", placement("client", "B")}, {"B", placement("physical", "HDMI-1")}}), ""},
      {"anchor without placement", layout({{"A", placement("client", "B")}}), ""},
      {"two-cycle", layout({{"A", placement("client", "B")}, {"B", placement("client", "A")}}), "Client placements must not contain an anchor cycle."},
      {"three-cycle", layout({{"A", placement("client", "B")}, {"B", placement("client", "C")}, {"C", placement("client", "A")}}),
       "Client placements must not contain an anchor cycle."},
      {"tail into a cycle", layout({{"D", placement("client", "A")}, {"A", placement("client", "B")}, {"B", placement("client", "A")}}),
       "Client placements must not contain an anchor cycle."},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(confighttp::check_display_layout(c.body, paired, monitors), c.refusal) << c.what;
    }
  }

  namespace rdt = remote_display_topology;
  using namespace console_test;

  json kscreen_output(const std::string &name, bool connected, bool enabled, int priority) {
    return {{"name", name},
            {"connected", connected},
            {"enabled", enabled},
            {"currentModeId", "1"},
            {"modes", json::array({{{"id", "1"}, {"refreshRate", 60.0}, {"size", {{"width", 1920}, {"height", 1080}}}}})},
            {"size", {{"width", 1920}, {"height", 1080}}},
            {"scale", 1.0},
            {"pos", {{"x", 0}, {"y", 0}}},
            {"rotation", 1},
            {"priority", priority}};
  }

  // A running console whose desktop is what `kscreen_answer` holds: DP-1 on
  // and primary, HDMI-A-1 connected but switched off, DP-2 unplugged.
  class display_layout_console: public testing::Test {
  protected:
    void SetUp() override {
      config_ = std::make_unique<console_config_t>("console-layout");
      const fs::path bin = config_->dir + "/bin";
      fs::create_directories(bin);
      answer_ = config_->dir + "/kscreen.json";
      std::ofstream {bin / "kscreen-doctor"} << "#!/bin/sh\nexec /bin/cat '" << answer_ << "'\n";
      fs::permissions(bin / "kscreen-doctor", fs::perms::owner_all);
      set_desktop({kscreen_output("DP-1", true, true, 1), kscreen_output("HDMI-A-1", true, false, 0),
                   kscreen_output("DP-2", false, false, 0)});
      old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
      ::setenv("PATH", bin.c_str(), 1);
      {
        std::lock_guard lock {nvhttp::client_store_mutex};
        auto record = std::make_shared<crypto::named_cert_t>();
        record->name = "lounge";
        record->uuid = client_;
        nvhttp::client_store.named_devices = {record};
        nvhttp::client_store.remote_display_layout = std::string {nvhttp::empty_remote_display_layout};
      }
      rdt::coordinator_t::instance().set_layout(rdt::default_layout());
      store_credentials(*config_, "admin", "pw");
      console_ = std::make_unique<running_console_t>(*config_);
      ASSERT_TRUE(console_->ready());
      cookie_ = session_cookie(config_->console_port(), "admin", "pw");
      ASSERT_FALSE(cookie_.empty());
    }

    void TearDown() override {
      console_.reset();
      ::setenv("PATH", old_path_.c_str(), 1);
      {
        std::lock_guard lock {nvhttp::client_store_mutex};
        nvhttp::client_store = {};
      }
      rdt::coordinator_t::instance().set_physical_nodes({});
      rdt::coordinator_t::instance().set_layout(rdt::default_layout());
      config_.reset();
    }

    void set_desktop(const json &outputs) { std::ofstream {answer_, std::ios::trunc} << json {{"outputs", outputs}}.dump(); }

    test_support::http_reply_t call(std::string_view method, std::string_view target, std::string_view body = {}) {
      return request(config_->console_port(), method, target, body, cookie_);
    }

    // (id, active, primary) of the coordinator's physical monitors.
    static std::vector<std::tuple<std::string, bool, bool>> monitors() {
      auto &coordinator = rdt::coordinator_t::instance();
      std::lock_guard lock {coordinator.mutex};
      std::vector<std::tuple<std::string, bool, bool>> out;
      for (const auto &node : coordinator.physical_nodes) {
        out.emplace_back(node.id, node.active, node.primary);
      }
      return out;
    }

    const std::string client_ = "0123ABCD-0000-4000-8000-000000000001";
    std::unique_ptr<console_config_t> config_;
    std::unique_ptr<running_console_t> console_;
    std::string answer_;
    std::string old_path_;
    fields_t cookie_;
  };

  // An output that is connected but off is enumerated without display
  // information: it stays a known monitor, neither active nor primary, and
  // the monitors beside it are not lost.
  TEST_F(display_layout_console, monitors_follow_the_enumerated_outputs) {
    using monitor_t = std::tuple<std::string, bool, bool>;
    confighttp::refresh_physical_monitor_baseline();
    EXPECT_EQ(monitors(), (std::vector<monitor_t> {{"DP-1", true, true}, {"HDMI-A-1", false, false}}));

    set_desktop({kscreen_output("DP-1", true, false, 0), kscreen_output("HDMI-A-1", true, true, 1)});
    confighttp::refresh_physical_monitor_baseline();
    EXPECT_EQ(monitors(), (std::vector<monitor_t> {{"DP-1", false, false}, {"HDMI-A-1", true, true}}));

    // A desktop that cannot be read enumerates nothing, like an empty one.
    std::ofstream {answer_, std::ios::trunc} << "not json";
    confighttp::refresh_physical_monitor_baseline();
    EXPECT_TRUE(monitors().empty());
  }

  // Both answers are the coordinator's own status with the stored layout in
  // it; a placement beside the switched-off monitor is accepted, stored and
  // handed to the coordinator, and a managed client shows in its runtime.
  TEST_F(display_layout_console, answers_are_the_coordinator_status) {
    auto read = call("GET", "/api/clients/display-layout");
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.header("Cache-Control").value_or(""), "no-store");
    auto status = json_of(read);
    EXPECT_EQ(status["layout"], rdt::default_layout());
    EXPECT_EQ(status["capacity"], (json {{"max", 4}, {"used", 0}}));
    ASSERT_EQ(status["nodes"].size(), 2u) << status.dump();
    EXPECT_EQ(status["nodes"][1]["id"], "HDMI-A-1");
    EXPECT_EQ(status["nodes"][1]["kind"], "physical");
    EXPECT_EQ(status["nodes"][1]["active"], false);
    ASSERT_EQ(status["clients"].size(), 1u);
    EXPECT_EQ(status["clients"][0]["uuid"], client_);
    EXPECT_EQ(status["clients"][0]["connected"], false);

    const json layout {{"version", 1},
                       {"placements",
                        {{client_, {{"anchor_kind", "physical"}, {"anchor_id", "HDMI-A-1"}, {"edge", "right"}, {"alignment", "start"}, {"gap_px", 0}}}}}};
    auto saved = call("PUT", "/api/clients/display-layout", layout.dump());
    ASSERT_EQ(saved.status, 200) << saved.body;
    status = json_of(saved);
    EXPECT_EQ(status["applies_on_next_activation"], true);
    EXPECT_EQ(status["layout"], layout);
    EXPECT_EQ(rdt::coordinator_t::instance().layout_copy(), layout);

    auto &coordinator = rdt::coordinator_t::instance();
    const auto desired = coordinator.request_desired(client_, "lounge", {});
    ASSERT_TRUE(desired.registered);
    status = json_of(call("GET", "/api/clients/display-layout"));
    coordinator.withdraw_desired(client_, desired.generation);
    EXPECT_EQ(status["capacity"]["used"], 1);
    EXPECT_EQ(status["runtime"][client_]["lifecycle"], "desired") << status.dump();
    ASSERT_EQ(status["nodes"].size(), 3u) << status.dump();
    EXPECT_EQ(status["nodes"][2]["kind"], "client");
    EXPECT_EQ(status["layout"], layout);
  }

}  // namespace
