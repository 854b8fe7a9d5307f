// The remote-session actions of /launch and the app-replacement check: the
// admission rule as a table, then Terminate and replacement with their
// 60-second confirmations (on an injected clock), Disconnect, Remote Input
// and Remote Monitor over real TLS with a real running child.
#include "nvhttp/remote_session_actions.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "launch_fixture.h"
#include "session/stream_lifecycle.h"
#include "video/probe.h"
#include "video/video.h"

namespace {

  using namespace launch_test;

  TEST(remote_session_rule, admission_table) {
    // kind, L, V, owned, app runs -> allowed, terminate, nothing owned, resume target, resume now
    struct {
      std::uint8_t kind;
      bool l, v;
      std::uint8_t owned;
      bool runs;
      bool allowed, terminate, nothing_owned;
      std::uint8_t target;
      bool now;
    } const cases[] {
      {1, false, true, 0, true, true, false, false, 3, true},
      {1, false, true, 0, false, false, false, false, 0, false},
      {1, true, false, 0, true, false, false, false, 0, false},  // launching is not viewing here
      {1, false, true, 2, true, true, false, false, 2, false},  // the retained monitor wins over the game
      {7, false, true, 1, true, true, false, false, 3, true},
      {7, false, true, 2, false, true, false, false, 2, false},
      {2, true, false, 0, false, true, false, true, 0, false},
      {2, true, false, 2, false, true, false, false, 0, false},
      {2, true, false, 1, false, false, false, false, 0, false},
      {2, false, true, 2, true, false, false, false, 0, false},
      {3, true, false, 0, true, true, false, true, 0, false},
      {3, true, false, 1, true, true, false, false, 0, false},
      {3, true, false, 2, true, false, false, false, 0, false},
      {4, true, false, 0, true, true, true, false, 0, false},
      {4, true, true, 2, false, false, false, false, 0, false},
      {4, false, true, 0, true, false, false, false, 0, false},
      {5, true, false, 0, false, true, false, false, 0, false},
      {5, true, false, 2, false, true, false, false, 0, false},
      {5, true, false, 1, false, false, false, false, 0, false},
      {6, true, false, 0, false, true, false, false, 0, false},
      {6, true, false, 1, false, false, false, false, 0, false},
      {6, true, false, 2, false, false, false, false, 0, false},
      {6, false, true, 0, false, false, false, false, 0, false},
      {0, true, true, 0, true, false, false, false, 0, false},
      {8, true, true, 0, true, false, false, false, 0, false},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << "kind " << int {c.kind} << " L" << c.l << " V" << c.v << " K" << int {c.owned} << " R" << c.runs);
      const auto d = nvhttp::decide_remote_session_action(c.kind, c.l, c.v, c.owned, c.runs);
      EXPECT_EQ(d.allowed, c.allowed);
      EXPECT_EQ(d.terminate, c.terminate);
      EXPECT_EQ(d.nothing_owned, c.nothing_owned);
      EXPECT_EQ(int {d.resume_target}, int {c.target});
      EXPECT_EQ(d.resume_game_now, c.now);
    }
  }

  TEST(remote_session_rule, completions_and_mode_text) {
    EXPECT_EQ(remote_session::completion_for_action(2)->message, "Remote Monitor disconnected successfully.");
    EXPECT_EQ(remote_session::completion_for_action(3)->message, "Remote Input disconnected successfully.");
    EXPECT_EQ(remote_session::completion_for_action(4)->message, "Active stream terminated. Remote Monitor and Remote Input remain connected.");
    for (std::uint8_t kind : {2, 3, 4}) {
      EXPECT_EQ(remote_session::completion_for_action(kind)->status_code, 410);
    }
    for (std::uint8_t kind : {0, 1, 5, 6, 7}) {
      EXPECT_FALSE(remote_session::completion_for_action(kind)) << int {kind};
    }
    EXPECT_EQ(nvhttp::remote_monitor_mode_text(1920, 1080, 59940), "1920x1080@60");
    EXPECT_EQ(nvhttp::remote_monitor_mode_text(2560, 1440, 119500), "2560x1440@120");
    EXPECT_EQ(nvhttp::remote_monitor_mode_text(1280, 720, 999), "1280x720@999");
    EXPECT_EQ(nvhttp::remote_monitor_mode_text(1280, 720, 60), "1280x720@60");
  }

  class remote_actions: public launch_fixture {
  protected:
    void start_game(client_e who, const char *name = "Game") {
      ASSERT_EQ(launch_app(who, app_id(name)).status(), 200);
      rtsp_stream::stop_sessions(true, false);  // room for the next plaintext launch
    }

    // Waits for a game just started to show up; game_ended does not wait.
    static bool game_runs() { return started_sleeping_child(game_seconds) != 0; }
    static bool game_ended() { return sleeping_child(game_seconds) == 0; }
  };

  const std::string terminate_ask =
    "This will close the active stream but leave Remote Monitor and Remote Input connected. Launch Terminate again within 60 seconds "
    "to confirm this was intentional.";

  TEST_F(remote_actions, terminate_asks_twice_within_sixty_seconds) {
    start_game(owner);
    const auto first = act(other, 4);
    EXPECT_EQ(first.status(), 410);
    EXPECT_EQ(first.message(), terminate_ask);
    EXPECT_EQ(first.element("gamesession"), "0");
    EXPECT_TRUE(game_runs());

    // After the window the request arms again instead of confirming.
    advance_clock(std::chrono::seconds {61});
    EXPECT_EQ(act(other, 4).message(), terminate_ask);
    EXPECT_TRUE(game_runs());

    advance_clock(std::chrono::seconds {59});
    const auto confirmed = act(other, 4);
    EXPECT_EQ(confirmed.status(), 410);
    EXPECT_EQ(confirmed.message(), "Active stream terminated. Remote Monitor and Remote Input remain connected.");
    EXPECT_TRUE(eventually(game_ended));
    EXPECT_LE(proc::proc.running_app_id.load(), 0);
    std::lock_guard lock {nvhttp::terminate_confirmations_mutex};
    EXPECT_FALSE(nvhttp::terminate_confirmations.contains(uuid_of(other))) << "a confirmed request leaves no entry";
  }

  TEST_F(remote_actions, a_restarted_game_needs_a_fresh_confirmation) {
    start_game(owner);
    EXPECT_EQ(act(other, 4).message(), terminate_ask);
    proc::proc.terminate(false, false, false, false);
    start_game(owner);  // new start stamp
    EXPECT_EQ(act(other, 4).message(), terminate_ask);
    EXPECT_TRUE(game_runs());
  }

  TEST_F(remote_actions, terminate_on_the_first_request) {
    struct {
      const char *what;
      client_e caller;
      bool first_request_mode;
    } const cases[] {
      {"the caller launched the game", owner, false},
      {"configured first-request mode", other, true},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      write_config(false, c.first_request_mode ? "remote_monitor_terminate_on_first_request = true\n" : "");
      config::apply_config_now();
      start_game(owner);
      {
        std::lock_guard lock {nvhttp::terminate_confirmations_mutex};
        nvhttp::terminate_confirmations[uuid_of(c.caller)] = {1, 1, clock_now() + std::chrono::seconds {60}};
      }
      const auto reply = act(c.caller, 4);
      EXPECT_EQ(reply.message(), "Active stream terminated. Remote Monitor and Remote Input remain connected.");
      EXPECT_TRUE(eventually(game_ended));
      std::lock_guard lock {nvhttp::terminate_confirmations_mutex};
      EXPECT_FALSE(nvhttp::terminate_confirmations.contains(uuid_of(c.caller)));
    }
  }

  TEST_F(remote_actions, refusals_and_disconnects) {
    // Nothing runs: Terminate is a conflict, not a missing game.
    auto idle = act(owner, 4);
    EXPECT_EQ(idle.status(), 409);
    EXPECT_EQ(idle.message(), "Remote session action conflicts with this client's current session state");
    EXPECT_EQ(idle.element("resume"), "0");

    // Nothing owned: Disconnect Monitor reports success and changes nothing.
    auto nothing = act(owner, 2);
    EXPECT_EQ(nothing.status(), 410);
    EXPECT_EQ(nothing.message(), "Remote Monitor disconnected successfully.");

    // Owning a Remote Monitor, Disconnect Input is a conflict.
    nvhttp::remote_ownership_record(uuid_of(owner), nvhttp::remote_kind_monitor, 77);
    auto input = act(owner, 3);
    EXPECT_EQ(input.status(), 409);
    EXPECT_EQ(nvhttp::remote_ownership_find(uuid_of(owner), nvhttp::remote_kind_monitor), 77u);

    // Disconnect Monitor releases the owned monitor.
    auto monitor = act(owner, 2);
    EXPECT_EQ(monitor.message(), "Remote Monitor disconnected successfully.");
    EXPECT_FALSE(nvhttp::remote_ownership_find(uuid_of(owner), nvhttp::remote_kind_monitor));

    // Without View stream every Resume is refused.
    auto resume = act(lister, 1);
    EXPECT_EQ(resume.status(), 409);
    // With View stream and nothing to resume.
    auto none = act(viewer, 1);
    EXPECT_EQ(none.status(), 409) << "no running game and no retained monitor";
  }

  TEST_F(remote_actions, remote_input_session) {
    const auto first = act(owner, 6);
    EXPECT_EQ(first.status(), 200) << first.http.body;
    EXPECT_EQ(first.element("gamesession"), "1");
    EXPECT_EQ(first.element("sessionUrl0"), "rtsp://127.0.0.1:" + std::to_string(config_->base_port + 21));
    EXPECT_TRUE(nvhttp::remote_ownership_find(uuid_of(owner), nvhttp::remote_kind_input));
    EXPECT_TRUE(config::get_runtime_overrides().contains("max_bitrate")) << "an admitted session keeps its overrides";

    // A second Remote Input for the same caller conflicts.
    EXPECT_EQ(act(owner, 6).status(), 409);

    // Disconnect Input ends it.
    const auto done = act(owner, 3);
    EXPECT_EQ(done.message(), "Remote Input disconnected successfully.");
    EXPECT_FALSE(nvhttp::remote_ownership_find(uuid_of(owner), nvhttp::remote_kind_input));
    EXPECT_FALSE(rtsp_stream::has_pending_launches());
  }

  // A Remote Input session asked for while the start-up's probe still runs
  // waits for it with the lifecycle gate let go: a stream's start or end
  // meanwhile is not held up by a probe that may wait for a Share dialog.
  TEST_F(remote_actions, a_session_waits_for_the_running_probe_without_the_gate) {
    // The real probe path this time, with a capture that holds the probe
    // until the test lets it go (and then finds nothing to capture, so the
    // session is refused once the wait ends).
    nvhttp::set_launch_services({.display_backend = [this]() -> platf::linux_display::backend_t & { return backend_; }, .compose_private_display = {}, .probe_encoders = {}});
    video::reset_probe_cache();
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    video::set_display_factory([&](platf::mem_type_e, const std::string &, const video::config_t &) -> std::shared_ptr<platf::display_t> {
      std::unique_lock lock {mutex};
      entered = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      return nullptr;
    });
    const auto release = [&] {
      std::lock_guard lock {mutex};
      released = true;
      changed.notify_all();
    };
    struct restore_t {
      std::function<void()> release;
      ~restore_t() {
        release();
        video::wait_for_background_probe();
        video::set_display_factory({});
        video::reset_probe_cache();
      }
    } restore {release};
    (void) video::probe_encoders_within(std::chrono::milliseconds {0});
    {
      std::unique_lock lock {mutex};
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds {20}, [&] { return entered; })) << "the probe never asked for a display";
    }

    auto session = std::async(std::launch::async, [&] { return act(owner, 6); });
    // Its overrides are applied just before it waits for the probe.
    ASSERT_TRUE(eventually([] { return config::get_runtime_overrides().contains("max_bitrate"); }));
    const bool gate_free = eventually([] {
      std::unique_lock gate {nvhttp::stream_lifecycle_mutex, std::try_to_lock};
      return gate.owns_lock();
    });
    EXPECT_TRUE(gate_free) << "the gate was held while the session waited for the probe";
    EXPECT_EQ(session.wait_for(std::chrono::seconds {0}), std::future_status::timeout) << "the session did not wait for the probe";
    release();
    // The probe then found nothing to capture: without an encoder the
    // session is refused in the probe's words, and holds nothing after.
    const auto reply = session.get();
    EXPECT_EQ(reply.status(), 503) << reply.http.body;
    EXPECT_NE(reply.message().find("nothing to capture"), std::string::npos) << reply.message();
    EXPECT_FALSE(nvhttp::remote_ownership_find(uuid_of(owner), nvhttp::remote_kind_input));
  }

  TEST_F(remote_actions, remote_monitor_session) {
    // No preparation hook: the topology is not ready; the overrides go back.
    nvhttp::set_remote_monitor_hooks({});
    auto not_ready = act(owner, 5);
    EXPECT_EQ(not_ready.status(), 503);
    EXPECT_EQ(not_ready.message(), "Remote Monitor topology is not ready.");
    EXPECT_TRUE(config::get_runtime_overrides().empty());

    std::string asked_mode;
    nvhttp::remote_monitor_hooks_t hooks;
    hooks.request = [&](std::string_view, std::string_view, std::string_view mode, bool, std::uint64_t) {
      asked_mode = mode;
      nvhttp::remote_monitor_prepare_result_t result;
      result.claimed = true;
      result.ready = true;
      result.capture_target = "Virtual-1";
      return result;
    };
    nvhttp::set_remote_monitor_hooks(hooks);
    auto query = launch_query(2147483505);
    query.push_back({"mode", "1280x720x59940"});
    const auto reply = launch(owner, query);
    EXPECT_EQ(reply.status(), 200) << reply.http.body;
    EXPECT_EQ(asked_mode, "1280x720@60");
    const auto first_owner = nvhttp::remote_ownership_find(uuid_of(owner), nvhttp::remote_kind_monitor);
    ASSERT_TRUE(first_owner);

    // Resume by the owner of a retained monitor starts a new monitor
    // session, even while a game runs.
    rtsp_stream::stop_sessions(true, false);
    start_game(other);
    const auto resumed = act(owner, 1);
    EXPECT_EQ(resumed.status(), 200) << resumed.http.body;
    const auto second_owner = nvhttp::remote_ownership_find(uuid_of(owner), nvhttp::remote_kind_monitor);
    ASSERT_TRUE(second_owner);
    EXPECT_NE(*second_owner, *first_owner);
    EXPECT_TRUE(game_runs());
    nvhttp::set_remote_monitor_hooks({});
  }

  TEST_F(remote_actions, replacing_a_running_application) {
    const std::string ask = "An app is already running. Launch this app again within 60 seconds to confirm that you want to close it.";
    start_game(owner);
    const auto first = launch_app(other, app_id("Other"));
    EXPECT_EQ(first.status(), 410);
    EXPECT_EQ(first.message(), ask);
    EXPECT_TRUE(game_runs());

    const auto second = launch_app(other, app_id("Other"));
    EXPECT_EQ(second.status(), 200) << second.http.body;
    EXPECT_TRUE(eventually(game_ended));
    EXPECT_GT(started_sleeping_child(other_game_seconds), 0);
    EXPECT_EQ(proc::proc.running_app_id.load(), app_id("Other"));
  }

  TEST_F(remote_actions, replacement_refusals_and_the_first_request_mode) {
    start_game(owner);
    // An armed confirmation of the caller, then a Remote Input owned by
    // someone else: refused, and only the caller's confirmation is gone.
    EXPECT_EQ(launch_app(other, app_id("Other")).status(), 410);
    {
      std::lock_guard lock {nvhttp::app_replacement_confirmations_mutex};
      nvhttp::app_replacement_confirmations[uuid_of(viewer)] = {1, 1, clock_now() + std::chrono::seconds {60}};
    }
    nvhttp::remote_ownership_record(uuid_of(owner), nvhttp::remote_kind_input, 5);
    const auto owned = launch_app(other, app_id("Other"));
    EXPECT_EQ(owned.status(), 409);
    EXPECT_EQ(owned.message(), "Remote Input or Remote Monitor is active; launch Terminate before starting a different app");
    {
      std::lock_guard lock {nvhttp::app_replacement_confirmations_mutex};
      EXPECT_FALSE(nvhttp::app_replacement_confirmations.contains(uuid_of(other)));
      EXPECT_TRUE(nvhttp::app_replacement_confirmations.contains(uuid_of(viewer)));
    }
    nvhttp::remote_ownership_release(uuid_of(owner), nvhttp::remote_kind_input, 5);
    EXPECT_TRUE(game_runs());

    // An id not in the list.
    const auto missing = launch_app(other, 999);
    EXPECT_EQ(missing.status(), 404);
    EXPECT_EQ(missing.message(), "The requested replacement app was not found");

    // Without the confirmation option the first request replaces.
    write_config(false, "remote_monitor_confirm_app_replacement = false\n");
    config::apply_config_now();
    const auto replaced = launch_app(other, app_id("Other"));
    EXPECT_EQ(replaced.status(), 200) << replaced.http.body;
    EXPECT_TRUE(eventually(game_ended));
    EXPECT_EQ(proc::proc.running_app_id.load(), app_id("Other"));
  }

}  // namespace
