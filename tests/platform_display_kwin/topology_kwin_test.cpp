// The remote display topology against a real KWin with four outputs:
// Virtual-0 plays the physical monitor, Virtual-1..3 are the configured
// private outputs. Launches go through the desktop backend and the launch
// handlers' composition step, with the Remote Monitor hooks the server
// installs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "foundation/log_capture.h"
#include "kwin_fixture.h"
#include "nvhttp/private_display_compose.h"
#include "nvhttp/remote_monitor_runtime.h"
#include "platform/linux/display/display_backend.h"
#include "platform/linux/display/kscreen_outputs.h"
#include "platform/linux/display/restore_policy.h"
#include "platform/linux/display/stream_stop.h"
#include "platform/linux/display/topology_coordinator.h"
#include "platform/linux/display/topology_restore.h"
#include "session/launch_session.h"

namespace {

  namespace lpd = platf::linux_private_display;
  namespace rdt = remote_display_topology;
  using nlohmann::json;
  using namespace std::chrono_literals;

  // Waits (bounded) until the log holds `text`.
  bool log_shows(test_support::log_capture_t &logs, const std::string &text, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (logs.out().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  class topology_on_kwin: public kwin_fixture::kwin_desktop {
  protected:
    int output_count() const override { return 4; }

    void SetUp() override {
      kwin_desktop::SetUp();
      if (IsSkipped() || HasFatalFailure()) {
        return;
      }
      {
        std::unique_lock lk {config::config_lock};
        config::video.dd.virtual_display_outputs = {"Virtual-1", "Virtual-2", "Virtual-3"};
        config::video.virtual_display_mode = 1;
        // The first client's own activation keeps the monitor on.
        config::video.virtual_display_layout = 1;
        config::video.dd.dd_virtual_display_scale = 100;
        config::video.dd.dd_config_revert_delay = 3000;
        config::video.dd.dd_config_revert_on_disconnect = false;
      }
      lpd::set_capture_ready_source([] { return std::vector<std::string> {"Virtual-0", "Virtual-1", "Virtual-2", "Virtual-3"}; });
      reset_coordinator();
      nvhttp::register_remote_monitor_runtime();
      lpd::set_stream_hooks(stream_hooks());
    }

    void TearDown() override {
      lpd::cancel_scheduled_revert();
      lpd::set_stream_hooks({});
      reset_coordinator();
      lpd::set_capture_ready_source(nullptr);
      kwin_desktop::TearDown();
    }

    static void reset_coordinator() {
      auto &c = rdt::coordinator_t::instance();
      std::lock_guard lk {c.mutex};
      c.clients.clear();
      c.physical_nodes.clear();
      c.runtime = {};
      c.layout = rdt::default_layout();
    }

    // The stream layer as the display side sees it: a stream has run and
    // ended, nothing else streams, no application runs.
    lpd::stream_hooks_t stream_hooks() {
      lpd::stream_hooks_t h;
      h.has_stream_activity = [](const lpd::stop_record_t &) { return false; };
      h.note_launch_id = [this](const auto &) { launched = true; };
      h.launch_happened = [this] { return launched.load(); };
      h.clear_stream_start = [] {};
      h.forget_launch = [this] { launched = false; };
      h.running_app_id = [] { return 0; };
      h.under_gate = [](const std::function<void()> &body) { body(); };
      return h;
    }

    // A client's launch: the backend's preparation, then the composition
    // step. With no stream running the handler then has the backend apply
    // the launch's display; a launch beside a running stream leaves the
    // desktop to the composition.
    std::shared_ptr<rtsp_stream::launch_session_t> launch(const std::string &client, bool beside_a_stream = false) {
      auto s = std::make_shared<rtsp_stream::launch_session_t>();
      s->unique_id = client;
      s->paired_client_name = "Client " + client;
      s->kind = 3;
      s->width = 1920;
      s->height = 1080;
      s->refresh_mhz = 60000;
      s->private_display_requested = true;
      const auto prepared = platf::linux_display::active_backend().prepare_for_stream(*s, true, true);
      EXPECT_TRUE(prepared.message.empty()) << prepared.message;
      EXPECT_EQ(nvhttp::compose_private_display(s), nvhttp::ready) << client;
      if (!beside_a_stream) {
        EXPECT_TRUE(platf::linux_display::active_backend().apply_output_configuration(*s)) << client;
      }
      launched = true;
      return s;
    }

    // "name x,y pN" of each enabled output, "name off" otherwise.
    std::vector<std::string> shown() {
      std::vector<std::string> lines;
      for (const auto &o : outputs()) {
        const bool on = o.value("enabled", false);
        std::string line = o.value("name", "") + (on ? " " : " off");
        if (on) {
          line += std::to_string(o["pos"].value("x", -1)) + "," + std::to_string(o["pos"].value("y", -1)) + " p" +
                  std::to_string(o.value("priority", -1));
        }
        lines.push_back(line);
      }
      return lines;
    }

    std::atomic<bool> launched {false};
  };

  TEST_F(topology_on_kwin, two_clients_compose_restore_once_after_the_last_release) {
    json layout = rdt::default_layout();
    layout["placements"]["B"] = {{"anchor_kind", "physical"}, {"anchor_id", "Virtual-0"}, {"edge", "left"}, {"alignment", "start"},
                                 {"gap_px", 10}};
    rdt::coordinator_t::instance().set_layout(layout);
    const auto desktop = lpd::query_kscreen();
    ASSERT_TRUE(desktop);

    const auto a = launch("A");
    EXPECT_EQ(a->private_output_name, "Virtual-1");
    EXPECT_EQ(shown(), (std::vector<std::string> {"Virtual-0 0,0 p1", "Virtual-1 1920,0 p2", "Virtual-2 off", "Virtual-3 off"}));

    test_support::log_capture_t logs {0, "composed"};
    const auto b = launch("B", true);
    EXPECT_EQ(b->private_output_name, "Virtual-2");
    EXPECT_NE(logs.out().find("Linux Remote Monitor: applied a 3-output composed desktop."), std::string::npos) << logs.out();
    // B left of the monitor with a gap of 10: KWin makes the desktop start
    // at B. The monitor stays primary, the clients follow in arrival order,
    // and the spare output is off.
    EXPECT_EQ(shown(), (std::vector<std::string> {"Virtual-0 1930,0 p1", "Virtual-1 3850,0 p2", "Virtual-2 0,0 p3", "Virtual-3 off"}));
    const auto status = rdt::coordinator_t::instance().status_json(json::array());
    EXPECT_EQ(status["capacity"]["used"], 2);
    ASSERT_EQ(status["nodes"].size(), 3u) << status.dump();
    // The status shows the composition before KWin's shift to 0: the same
    // desktop, one offset apart.
    std::map<std::string, std::int64_t> x;
    for (const auto &n : status["nodes"]) {
      x[n.value("id", "")] = n["current_position"].value("x", 0);
    }
    EXPECT_EQ(x["B"] - x["Virtual-0"], -1930) << status.dump();
    EXPECT_EQ(x["A"] - x["Virtual-0"], 1920) << status.dump();

    // A's display goes: the rest is composed again without it.
    rdt::coordinator_t::instance().release_client("A", a->desired_generation);
    EXPECT_EQ(shown()[1], "Virtual-1 off");
    rdt::coordinator_t::instance().release_client("B", b->desired_generation);
    EXPECT_FALSE(rdt::coordinator_t::instance().has_managed_clients());

    // Two stream ends in quick succession with the 3000 ms delay: the later
    // schedule replaces the earlier, and exactly one restore runs.
    lpd::stop_record_t stop;
    stop.teardowns = 1;
    launched = true;
    EXPECT_TRUE(lpd::on_stream_stopped(stop));
    launched = true;
    EXPECT_TRUE(lpd::on_stream_stopped(stop));
    ASSERT_TRUE(log_shows(logs, "Linux private display: restored the pre-stream output topology.")) << logs.out();
    EXPECT_NE(logs.out().find("Linux private display: stream-end delay elapsed; restoring outputs."), std::string::npos);
    EXPECT_TRUE(lpd::wait_for_saved_layout(lpd::desktop_topology_snapshot(*desktop), true, true));
    EXPECT_EQ(shown(), (std::vector<std::string> {"Virtual-0 0,0 p1", "Virtual-1 off", "Virtual-2 off", "Virtual-3 off"}));
    // The earlier schedule was due first: had it acted, it would show here.
    const auto text = logs.out();
    EXPECT_EQ(text.find("elapsed; restoring outputs."), text.rfind("elapsed; restoring outputs."));
  }

  TEST_F(topology_on_kwin, a_launch_cancels_a_scheduled_restore) {
    {
      std::unique_lock lk {config::config_lock};
      // Long enough that a loaded machine cancels before it runs out, short
      // enough that the wait below covers it.
      config::video.dd.dd_config_revert_delay = 1500;
    }
    const auto a = launch("A");
    rdt::coordinator_t::instance().release_client("A", a->desired_generation);
    test_support::log_capture_t logs {0, "cancel"};
    lpd::stop_record_t stop;
    stop.teardowns = 1;
    EXPECT_TRUE(lpd::on_stream_stopped(stop));
    // The next launch comes before the delay is out.
    platf::linux_display::cancel_scheduled_revert();
    const auto b = launch("B", true);
    // Nothing positive marks a dropped restore: wait past its delay.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(logs.out().find("elapsed; restoring outputs."), std::string::npos) << logs.out();
    EXPECT_TRUE(lpd::reserved_output_for_client("B"));
  }

  TEST_F(topology_on_kwin, remote_monitor_lease) {
    auto &c = rdt::coordinator_t::instance();
    nvhttp::publish_physical_monitors(false);
    const auto lease = c.request_lease("M", "Monitor client", "1920x1080@60", false, 1);
    EXPECT_TRUE(lease.accepted) << lease.message;
    EXPECT_TRUE(lease.ready) << lease.message;
    EXPECT_EQ(lease.output, "Virtual-1");
    EXPECT_EQ(output("Virtual-1").value("enabled", false), true);
    c.mark_transport_lost("M", 1);
    const auto lost = c.lease_status("M", 1);
    EXPECT_TRUE(lost.retryable) << lost.message;
    c.release_lease("M", 1, "Remote Monitor stream ended");
    EXPECT_TRUE(c.leased_client_ids().empty());
    std::lock_guard lk {c.mutex};
    EXPECT_FALSE(c.clients.contains("M"));
  }

}  // namespace
