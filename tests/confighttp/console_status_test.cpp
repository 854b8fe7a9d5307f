// The status, history and preview endpoints of the web console over real
// TLS on loopback: the idle answers, the preview registry filled through its
// seam (session JSON, offer, ICE both ways, the event stream read by curl,
// the close teardown), and the history endpoints on a real database with a
// stalled writer.
#include <gtest/gtest.h>

#include <future>


#include "config/hot_reload.h"
#include "confighttp/handlers.h"
#include "confighttp/webrtc_stream.h"
#include "foundation/log_capture.h"
#include "console_fixture.h"
#include "session_history/history_fixture.h"
#include "stream/session.h"

namespace {

  using namespace console_test;
  namespace ws = webrtc_stream;

  // The console with one user, history in a private folder and an empty
  // preview registry.
  class console_status: public history_test::history_fixture {
  protected:
    void SetUp() override {
      history_fixture::SetUp();
      ws::seam::reset();
      ws::set_services({});
      config_ = std::make_unique<console_config_t>("console-status");
      {
        std::unique_lock lock {config::config_lock};
        config::marrowby.realtime_stats_enabled = false;
      }
      store_credentials(*config_, "admin", "pw");
      console_ = std::make_unique<running_console_t>(*config_);
      ASSERT_TRUE(console_->ready());
    }

    void TearDown() override {
      console_.reset();
      ws::seam::reset();
      ws::set_services({});
      {
        std::unique_lock lock {config::config_lock};
        config::marrowby.realtime_stats_enabled = true;
      }
      config_.reset();
      history_fixture::TearDown();
    }

    test_support::http_reply_t call(std::string_view method, std::string_view target, std::string_view body = {}, fields_t headers = {}) {
      headers.emplace_back("Authorization", basic_authorization("admin:pw"));
      return request(config_->console_port(), method, target, body, std::move(headers));
    }

    nlohmann::json get_json(std::string_view target) {
      const auto reply = call("GET", target);
      EXPECT_EQ(reply.status, 200) << target << ": " << reply.raw;
      return json_of(reply);
    }

    std::string url(const std::string &path) const { return "https://127.0.0.1:" + std::to_string(config_->console_port()) + path; }

    // curl -N on a path for `seconds`; what it read.
    std::string curl_stream(const std::string &path, int seconds) {
      test_support::process_options_t options;
      options.timeout = std::chrono::seconds {seconds + 20};
      const auto result = test_support::run_process(
        {"curl", "-sS", "-N", "-k", "--max-time", std::to_string(seconds), "-u", "admin:pw", "-D", "-", url(path)}, options);
      return result.out;
    }

    std::unique_ptr<console_config_t> config_;
    std::unique_ptr<running_console_t> console_;
  };

  TEST_F(console_status, idle_status_and_statistics_without_a_snapshot) {
    const auto status = get_json("/api/session/status");
    EXPECT_EQ(status.dump(), R"({"activeSessions":0,"appName":"","appRunning":false,"lastEncoderProbeFailed":false,"paused":false,"starting":null,"status":true})");
    const auto stats = get_json("/api/host/stats");
    EXPECT_EQ(stats.size(), 13u);
    EXPECT_EQ(stats["cpu_percent"].dump(), "-1.0");
    EXPECT_EQ(stats["gpu_percent"].dump(), "-1.0");
    EXPECT_EQ(stats["ram_used_bytes"], 0);
    EXPECT_EQ(stats["vram_percent"].dump(), "0.0");
    EXPECT_EQ(stats["net_tx_bps"].dump(), "-1.0");
    EXPECT_EQ(get_json("/api/rtsp/sessions").dump(), R"({"sessions":[]})");
    EXPECT_EQ(get_json("/api/history/sessions/active").dump(), R"({"sessions":[]})");
    // One preview session counts as activity.
    ws::seam::add_session("0a1b");
    EXPECT_EQ(get_json("/api/session/status")["activeSessions"], 1);
    EXPECT_EQ(request(config_->console_port(), "GET", "/api/session/status").status, 401);
  }

  TEST_F(console_status, preview_routes_on_an_empty_registry) {
    EXPECT_EQ(get_json("/api/webrtc/capabilities").dump(),
              R"({"availability":{"reason":"WebRTC support is disabled in this build","state":"disabled"},"enabled":false})");
    const auto create = call("POST", "/api/webrtc/sessions", "{}");
    EXPECT_EQ(create.status, 503);
    EXPECT_EQ(create.body, R"({"error":"WebRTC support is disabled in this build"})");
    EXPECT_EQ(get_json("/api/webrtc/sessions").dump(), R"({"sessions":[]})");
    const auto one = call("GET", "/api/webrtc/sessions/abc");
    EXPECT_EQ(one.status, 400);
    EXPECT_EQ(one.body, R"({"error":"Session not found"})");
    const auto close = call("DELETE", "/api/webrtc/sessions/abc");
    EXPECT_EQ(close.status, 200);
    EXPECT_EQ(close.body, R"({"error":"Session not found"})");
    EXPECT_EQ(call("POST", "/api/webrtc/sessions/abc/offer", R"({"sdp":"v=0"})").body, R"({"error":"Session not found"})");
    EXPECT_EQ(call("POST", "/api/webrtc/sessions/abc/offer", R"({"type":"offer"})").status, 400);
    EXPECT_EQ(call("POST", "/api/webrtc/sessions/abc/offer", R"({"sdp":"v=0"})", {{"Content-Type", "text/plain"}}).status, 400);
    EXPECT_EQ(get_json("/api/webrtc/sessions/abc/answer").dump(), R"({"error":"Answer not ready","status":false})");
    for (const auto *body : {"[]", "{}"}) {
      EXPECT_EQ(call("POST", "/api/webrtc/sessions/abc/ice", body).body, R"({"status":true})") << body;
    }
    EXPECT_EQ(call("POST", "/api/webrtc/sessions/abc/ice", R"([{"candidate":"c"}])").body, R"({"error":"Session not found"})");
    EXPECT_EQ(get_json("/api/webrtc/sessions/abc/ice").dump(), R"({"candidates":[],"next_since":0,"status":true})");
    for (const auto *since : {"abc", ""}) {
      const auto refused = call("GET", std::string {"/api/webrtc/sessions/abc/ice?since="} + since);
      EXPECT_EQ(refused.status, 400) << since;
      EXPECT_EQ(refused.body, R"({"error":"Invalid since parameter"})");
    }
    const auto stream = call("GET", "/api/webrtc/sessions/abc/ice/stream");
    EXPECT_EQ(stream.status, 400);
    EXPECT_EQ(stream.body, R"({"error":"Session not found"})");

    // The certificate's fingerprint as openssl prints it.
    const auto cert = get_json("/api/webrtc/cert");
    const auto printed = test_support::run_process({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", config_->dir + "/cacert.pem"});
    ASSERT_EQ(printed.exit_code, 0) << printed.err;
    EXPECT_EQ("sha256 Fingerprint=" + cert["cert_fingerprint"].get<std::string>() + "\n", printed.out);
    EXPECT_EQ(cert["cert_pem"], slurp(config_->dir + "/cacert.pem"));
  }

  TEST_F(console_status, a_seam_session_through_its_routes) {
    auto &session = ws::seam::add_session("5e55");
    {
      std::lock_guard lock {ws::session_mutex};
      session.state.width = 1280;
      session.state.codec = "h264";
      session.state.video_bytes_total = 7;
      session.local_candidates = {{"0", 0, "cand-1", 1}, {"0", 0, "cand-2", 2}, {"1", 1, "cand-5", 5}};
    }
    const auto listed = get_json("/api/webrtc/sessions")["sessions"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], "5e55");
    EXPECT_EQ(listed[0]["codec"], "H.264");
    EXPECT_TRUE(listed[0]["height"].is_null());
    EXPECT_EQ(get_json("/api/webrtc/sessions/5e55")["session"]["bytes_sent"], 7);

    // The offer is stored; the answer reports the build's refusal.
    EXPECT_EQ(call("POST", "/api/webrtc/sessions/5e55/offer", R"({"sdp":"v=0"})").body, R"({"error":"Failed to process offer"})");
    {
      std::lock_guard lock {ws::session_mutex};
      EXPECT_EQ(session.remote_offer_type, "offer");
      EXPECT_EQ(session.remote_offer_sdp, "v=0");
      EXPECT_TRUE(session.state.has_remote_offer);
    }

    // Remote candidates: 300 in one post add 256; the bound holds across posts.
    auto many = nlohmann::json::array();
    for (int i = 0; i < 300; ++i) {
      many.push_back({{"candidate", "c" + std::to_string(i)}, {"sdpMid", "0"}});
    }
    EXPECT_EQ(call("POST", "/api/webrtc/sessions/5e55/ice", many.dump()).body, R"({"status":true})");
    EXPECT_EQ(call("POST", "/api/webrtc/sessions/5e55/ice", nlohmann::json {{"candidates", many}}.dump()).body, R"({"status":true})");
    {
      std::lock_guard lock {ws::session_mutex};
      ASSERT_EQ(session.remote_candidates.size(), 256u);
      EXPECT_EQ(session.remote_candidates.front().sdp_mline_index, -1);
      EXPECT_EQ(session.remote_candidates.back().candidate, "c255");
    }
    EXPECT_EQ(get_json("/api/webrtc/sessions/5e55")["session"]["ice_candidates"], 256);

    // Local candidates by poll.
    const auto polled = get_json("/api/webrtc/sessions/5e55/ice?since=1");
    EXPECT_EQ(polled.dump(), R"({"candidates":[{"candidate":"cand-2","index":2,"sdpMLineIndex":0,"sdpMid":"0"},)"
                             R"({"candidate":"cand-5","index":5,"sdpMLineIndex":1,"sdpMid":"1"}],"next_since":5,"status":true})");
    EXPECT_EQ(get_json("/api/webrtc/sessions/5e55/ice?since=7x")["next_since"], 7);
    EXPECT_EQ(get_json("/api/webrtc/sessions/5e55/ice?since=-1")["candidates"].size(), 0u);

    // The event stream: head, the 2048-byte comment, the candidates after
    // "since", and a keep-alive once 2 s have passed.
    const auto text = curl_stream("/api/webrtc/sessions/5e55/ice/stream?since=1", 3);
    EXPECT_NE(text.find("Content-Type: text/event-stream"), std::string::npos) << text.substr(0, 400);
    EXPECT_NE(text.find("X-Accel-Buffering: no"), std::string::npos);
    EXPECT_NE(text.find("\r\n\r\n:" + std::string(2045, ' ') + "\n\n"), std::string::npos);
    EXPECT_EQ(text.find("cand-1"), std::string::npos);
    EXPECT_NE(text.find("event: candidate\nid: 2\ndata: {\"candidate\":\"cand-2\",\"sdpMLineIndex\":0,\"sdpMid\":\"0\"}\n\n"), std::string::npos)
      << text.substr(text.size() > 400 ? text.size() - 400 : 0);
    EXPECT_NE(text.find("event: candidate\nid: 5\n"), std::string::npos);
    EXPECT_NE(text.find("event: keepalive\ndata: {}\n\n"), std::string::npos);
    EXPECT_TRUE(history_test::eventually([] {
      return confighttp::running_event_streams() == 0;
    }));
  }

  TEST_F(console_status, closing_the_last_preview_tears_it_down_once) {
    int reloads = 0;
    int display_stops = 0;
    int activity = 0;
    ws::services_t services;
    services.activity_changed = [&] {
      ++activity;
    };
    services.stream_stopped = [&](const auto &, bool token) {
      ++display_stops;
      EXPECT_TRUE(token);
      return true;
    };
    services.any_session_active = [] {
      return false;
    };
    services.reload_config = [&] {
      if (config::hot_apply_pending.exchange(false)) {
        ++reloads;
      }
    };
    ws::set_services(services);
    open_history();
    session_history::begin_session(session("c105e"));
    ASSERT_TRUE(session_history::is_active_session("c105e"));
    ws::seam::add_session("c105e");
    ws::seam::add_session("0bed5");
    {
      std::lock_guard lock {ws::stats_mutex};
      ws::stats_demand_count = 2;
    }
    config::hot_apply_pending = true;
    test_support::log_capture_t log {0, "preview-close"};
    const std::string paused = "Session already stopped, do not run pause commands.";  // pause() with no application

    EXPECT_EQ(call("DELETE", "/api/webrtc/sessions/c105e").body, R"({"status":true})");
    EXPECT_FALSE(session_history::is_active_session("c105e"));
    EXPECT_EQ(ws::active_session_count.load(), 1);
    // Another preview stays: no pause, the capture stays, no reload yet.
    EXPECT_EQ(display_stops, 0);
    EXPECT_EQ(reloads, 0);
    // A stream started during the preview: closing the last one leaves the
    // application running.
    stream::started_during_preview = true;
    EXPECT_EQ(call("DELETE", "/api/webrtc/sessions/0bed5").body, R"({"status":true})");
    stream::started_during_preview = false;
    EXPECT_EQ(ws::active_session_count.load(), 0);
    EXPECT_EQ(ws::teardowns_in_progress.load(), 0u);
    EXPECT_EQ(ws::stats_demand_count, 0);
    EXPECT_EQ(activity, 2);
    EXPECT_EQ(display_stops, 1);
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(log.out().find(paused), std::string::npos);
    EXPECT_EQ(call("DELETE", "/api/webrtc/sessions/0bed5").body, R"({"error":"Session not found"})");
    EXPECT_EQ(reloads, 1);
    // The last preview closed with nothing streaming pauses the application;
    // the reload already ran.
    ws::seam::add_session("1a57");
    EXPECT_EQ(call("DELETE", "/api/webrtc/sessions/1a57").body, R"({"status":true})");
    EXPECT_NE(log.out().find(paused), std::string::npos);
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(display_stops, 2);
    EXPECT_TRUE(drained());
    history_test::peer_t peer {db_path_};
    EXPECT_EQ(peer.text("SELECT event_type FROM events WHERE session_uuid = 'c105e' ORDER BY id DESC LIMIT 1"), "stream_ended");
    EXPECT_NE(peer.text("SELECT end_time_unix FROM sessions WHERE uuid = 'c105e'"), "NULL");
  }

  TEST_F(console_status, event_streams_are_bounded_and_end_with_the_console) {
    ws::seam::add_session("5ee");
    std::vector<std::future<std::string>> readers;
    for (std::size_t i = 0; i < confighttp::max_event_streams; ++i) {
      readers.push_back(std::async(std::launch::async, [this] {
        return curl_stream("/api/webrtc/sessions/5ee/ice/stream", 30);
      }));
    }
    ASSERT_TRUE(history_test::eventually([] {
      return confighttp::running_event_streams() == confighttp::max_event_streams;
    }, 20s));
    const auto refused = call("GET", "/api/webrtc/sessions/5ee/ice/stream");
    EXPECT_EQ(refused.status, 503);
    // The console stops with every stream open: each ends, none outlives it.
    const auto stop_started = std::chrono::steady_clock::now();
    console_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stop_started, 10s);
    EXPECT_EQ(confighttp::running_event_streams(), 0u);
    for (auto &reader : readers) {
      EXPECT_NE(reader.get().find("text/event-stream"), std::string::npos);
    }
  }

  TEST_F(console_status, history_list_detail_and_delete) {
    open_history();
    ASSERT_TRUE(session_history::writer::enqueue(begin_command("aaaa-1")));
    const double t = history_test::now_unix() - 100;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(session_history::writer::enqueue(sample_command("aaaa-1", t + i, 60 * i, 0, 4.25)));
    }
    ASSERT_TRUE(session_history::writer::enqueue(event_command("aaaa-1", t, "stream_started")));
    ASSERT_TRUE(session_history::writer::enqueue(end_command("aaaa-1")));
    ASSERT_TRUE(session_history::writer::enqueue(begin_command("bbbb-2")));
    ASSERT_TRUE(session_history::writer::enqueue(end_command("bbbb-2")));
    ASSERT_TRUE(session_history::writer::enqueue(begin_command("cccc-3")));  // still running
    ASSERT_TRUE(drained());

    const auto list = get_json("/api/history/sessions");
    ASSERT_EQ(list["sessions"].size(), 2u) << list.dump();
    EXPECT_EQ(list["history_status"]["available"], true);
    EXPECT_EQ(list["sessions"][0].size(), 22u);
    EXPECT_EQ(get_json("/api/history/sessions?limit=1&offset=1")["sessions"].size(), 1u);
    EXPECT_EQ(get_json("/api/history/sessions?offset=50")["sessions"].size(), 0u);

    const auto detail = get_json("/api/history/sessions/aaaa-1");
    EXPECT_EQ(detail["total_samples"], 3);
    EXPECT_EQ(detail["samples"].size(), 3u);
    EXPECT_EQ(detail["samples"][0]["encode_latency_ms"].dump(), "4.3");
    EXPECT_EQ(detail["events"][0]["event_type"], "stream_started");
    EXPECT_EQ(detail["samples_truncated"], false);
    EXPECT_TRUE(detail.contains("history_status"));
    EXPECT_EQ(get_json("/api/history/sessions/cccc-3")["uuid"], "cccc-3");  // not ended, still readable
    const auto missing = call("GET", "/api/history/sessions/dddd");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(json_of(missing)["error"], "Not Found");

    // Deleting: ok, then 404; a session being recorded answers 409 and
    // queues nothing.
    const auto deleted = call("DELETE", "/api/history/sessions/aaaa-1");
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, R"({"status":"ok","uuid":"aaaa-1"})");
    EXPECT_EQ(call("DELETE", "/api/history/sessions/aaaa-1").status, 404);
    session_history::begin_session(session("eeee-5"));
    const auto before = session_history::writer::next_sequence.load();
    const auto active = call("DELETE", "/api/history/sessions/eeee-5");
    EXPECT_EQ(active.status, 409);
    EXPECT_EQ(active.body, R"({"error":"Cannot delete an active session"})");
    EXPECT_EQ(session_history::writer::next_sequence.load(), before);
  }

  TEST_F(console_status, a_stalled_writer_times_the_delete_out_while_other_requests_are_served) {
    open_history();
    ASSERT_TRUE(session_history::writer::enqueue(begin_command("ffff-6")));
    ASSERT_TRUE(session_history::writer::enqueue(end_command("ffff-6")));
    ASSERT_TRUE(drained());
    history_test::writer_hold_t hold;
    const auto started = std::chrono::steady_clock::now();
    auto slow = std::async(std::launch::async, [this] {
      return call("DELETE", "/api/history/sessions/ffff-6");
    });
    // Answered while the delete waits.
    ASSERT_TRUE(history_test::eventually([] {
      std::lock_guard lock {session_history::writer::queue_mutex};
      return !session_history::writer::control_queue.empty();
    }));
    const auto other = call("GET", "/api/rtsp/sessions");
    EXPECT_EQ(other.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    const auto timed_out = slow.get();
    const auto waited = std::chrono::steady_clock::now() - started;
    hold.release();
    EXPECT_EQ(timed_out.status, 504);
    EXPECT_EQ(timed_out.body, R"({"error":"Timed out waiting for session history delete"})");
    EXPECT_GE(waited, 5s);
    EXPECT_LT(waited, 20s);
  }

  TEST_F(console_status, history_off_refuses_deletes_but_reads_an_earlier_file) {
    open_history();
    ASSERT_TRUE(session_history::writer::enqueue(begin_command("abcd-7")));
    ASSERT_TRUE(session_history::writer::enqueue(end_command("abcd-7")));
    ASSERT_TRUE(drained());
    session_history::shutdown();
    configure(false, 0, 0);
    open_history();
    const auto refused = call("DELETE", "/api/history/sessions/abcd-7");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, R"({"error":"Session history subsystem unavailable"})");
    const auto list = get_json("/api/history/sessions");
    ASSERT_EQ(list["sessions"].size(), 1u);
    EXPECT_EQ(list["history_status"]["available"], false);
    EXPECT_EQ(get_json("/api/history/sessions/abcd-7")["uuid"], "abcd-7");
  }

}  // namespace
