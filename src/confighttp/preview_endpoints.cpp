// The browser preview's console endpoints: capabilities, the session list,
// creation (refused in this build), the single session, its close with the
// whole teardown, offer, answer, ICE candidates both ways with their event
// stream, and the host certificate.
#include <future>
#include <list>
#include <shared_mutex>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "confighttp/auth.h"
#include "confighttp/handlers.h"
#include "confighttp/status_json.h"
#include "confighttp/webrtc_stream.h"
#include "config/records/config.h"
#include "foundation/crypto.h"
#include "foundation/file_handler.h"
#include "foundation/logging.h"
#include "input/input.h"
#include "proc/proc.h"
#include "rtsp/rtsp.h"
#include "session/stream_lifecycle.h"
#include "session_history/sampler.h"
#include "stream/session.h"

namespace confighttp {

  namespace {
    using nlohmann::json;
    constexpr std::string_view preview_disabled_text = "WebRTC support is disabled in this build";

    std::string preview_id_of(const http::server::request_t &request) {
      return request.path_match.size() > 1 ? request.path_match[1] : std::string {};
    }

    // Remote-input contexts of preview sessions; nothing in this build
    // registers one, the close handler still clears them.
    struct preview_input_context_t {
      std::shared_ptr<input::input_t> input;
    };
    std::mutex preview_input_mutex;
    std::unordered_map<std::string, preview_input_context_t> preview_input_contexts;  // guarded by preview_input_mutex
    std::unordered_map<std::string, std::uint64_t> preview_input_generations;  // guarded by preview_input_mutex

    // The "since" query value: 0 when absent, empty when refused.
    std::optional<std::uint64_t> preview_since_of(const http::server::request_t &request) {
      const auto query = request.parse_query_string();
      const auto it = query.find("since");
      return it == query.end() ? std::optional<std::uint64_t> {0} : parse_since(it->second);
    }

    // The event-stream threads, owned here so that the console's stop ends
    // and joins them before its server goes.
    struct event_stream_t {
      std::thread thread;
      std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    };
    std::mutex event_streams_mutex;
    std::condition_variable event_streams_cv;
    bool event_streams_stopping_flag = false;  // guarded by event_streams_mutex
    std::list<event_stream_t> event_streams;  // guarded by event_streams_mutex

    // Waits `period` unless the console stops first; false when it does.
    bool event_stream_pause(std::chrono::milliseconds period) {
      std::unique_lock lock {event_streams_mutex};
      return !event_streams_cv.wait_for(lock, period, [] {
        return event_streams_stopping_flag;
      });
    }

    bool event_streams_stopping() {
      std::lock_guard lock {event_streams_mutex};
      return event_streams_stopping_flag;
    }

    // Sends what was written and waits for it to leave; false when the
    // browser has gone or the console stops.
    bool event_stream_send(const response_ptr &response) {
      auto sent = std::make_shared<std::promise<bool>>();
      auto result = sent->get_future();
      response->send([sent](const std::error_code &error) {
        sent->set_value(!error);
      });
      while (result.wait_for(std::chrono::milliseconds {200}) != std::future_status::ready) {
        if (event_streams_stopping()) {
          return false;
        }
      }
      return result.get();
    }

    void run_event_stream(const response_ptr &response, const std::string &id, std::uint64_t since) {
      response->close_connection_after_response(true);
      headers_t headers;
      headers.emplace("Content-Type", "text/event-stream");
      headers.emplace("Cache-Control", "no-cache, no-transform");
      headers.emplace("Connection", "keep-alive");
      headers.emplace("X-Accel-Buffering", "no");
      headers.emplace("Access-Control-Allow-Origin", console_origin());
      response->write(200, headers);
      if (!event_stream_send(response)) {
        return;
      }
      // Pushes the stream through buffering proxies at once.
      response->write(":" + std::string(2045, ' ') + "\n\n");
      if (!event_stream_send(response)) {
        return;
      }
      auto last_keepalive = std::chrono::steady_clock::now();
      while (true) {
        for (const auto &candidate : webrtc_stream::local_candidates_since(id, since)) {
          const json data {{"candidate", candidate.candidate}, {"sdpMLineIndex", candidate.sdp_mline_index}, {"sdpMid", candidate.sdp_mid}};
          response->write("event: candidate\nid: " + std::to_string(candidate.index) + "\ndata: " + dump_json(data) + "\n\n");
          if (!event_stream_send(response)) {
            return;
          }
          since = std::max(since, candidate.index);
        }
        if (std::chrono::steady_clock::now() - last_keepalive > std::chrono::seconds {2}) {
          response->write("event: keepalive\ndata: {}\n\n");
          if (!event_stream_send(response)) {
            return;
          }
          last_keepalive = std::chrono::steady_clock::now();
        }
        if (!event_stream_pause(std::chrono::milliseconds {200})) {
          return;
        }
      }
    }

    // Joins the streams that have ended. Caller holds event_streams_mutex.
    void reap_event_streams() {
      for (auto it = event_streams.begin(); it != event_streams.end();) {
        if (it->done->load()) {
          it->thread.join();
          it = event_streams.erase(it);
        } else {
          ++it;
        }
      }
    }

    std::string certificate_fingerprint(const std::string &pem) {
      if (pem.empty()) {
        return {};
      }
      const auto cert = crypto::x509_from_pem(pem);
      if (!cert) {
        return {};
      }
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      if (X509_digest(cert.get(), EVP_sha256(), digest, &length) != 1) {
        return {};
      }
      static constexpr char hex[] = "0123456789ABCDEF";
      std::string text;
      for (unsigned int i = 0; i < length; ++i) {
        if (i != 0) {
          text += ':';
        }
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0F];
      }
      return text;
    }
  }  // namespace

  void allow_event_streams() {
    std::lock_guard lock {event_streams_mutex};
    event_streams_stopping_flag = false;
  }

  void stop_event_streams() {
    std::list<event_stream_t> ending;
    {
      std::lock_guard lock {event_streams_mutex};
      event_streams_stopping_flag = true;
      ending.swap(event_streams);
    }
    event_streams_cv.notify_all();
    for (auto &stream : ending) {
      stream.thread.join();
    }
  }

  std::size_t running_event_streams() {
    std::lock_guard lock {event_streams_mutex};
    reap_event_streams();
    return event_streams.size();
  }

  void GetWebRTCCapabilities(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    send_json(response, json {{"enabled", false}, {"availability", {{"state", "disabled"}, {"reason", preview_disabled_text}}}});
  }

  void ListWebRTCSessions(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    const auto now = webrtc_stream::clock::now();
    auto list = json::array();
    for (const auto &state : webrtc_stream::list_sessions()) {
      list.push_back(webrtc_session_to_json(state, now));
    }
    send_json(response, json {{"sessions", std::move(list)}});
  }

  void CreateWebRTCSession(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    service_unavailable(response, preview_disabled_text);
  }

  void GetWebRTCSession(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    const auto state = webrtc_stream::get_session_state(preview_id_of(*request));
    if (!state) {
      bad_request(response, "Session not found");
      return;
    }
    send_json(response, json {{"session", webrtc_session_to_json(*state, webrtc_stream::clock::now())}});
  }

  void CloseWebRTCSession(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    const auto id = preview_id_of(*request);
    {
      std::lock_guard lock {preview_input_mutex};
      if (const auto it = preview_input_contexts.find(id); it != preview_input_contexts.end()) {
        if (it->second.input) {
          input::reset(it->second.input);
        }
        preview_input_generations.erase(id);
        preview_input_contexts.erase(it);
      }
    }
    bool mark = false;
    std::int32_t left = 0;
    {
      std::unique_lock gate {nvhttp::stream_lifecycle_mutex};
      std::unique_lock lock {webrtc_stream::session_mutex};
      if (!webrtc_stream::find_session(id)) {
        lock.unlock();
        gate.unlock();
        send_json(response, json {{"error", "Session not found"}});
        return;
      }
      webrtc_stream::teardowns_in_progress.fetch_add(1);
      mark = true;
      webrtc_stream::erase_session(id);
      left = webrtc_stream::active_session_count.fetch_sub(1) - 1;
      {
        std::lock_guard stats {webrtc_stream::stats_mutex};
        if (webrtc_stream::stats_demand_count != 0) {
          --webrtc_stream::stats_demand_count;
        }
        webrtc_stream::notify_activity_changed();
      }
    }
    webrtc_stream::session_cv.notify_all();
    QM_LOG(debug) << "WebRTC: close_session exit id=" << id;
    session_history::end_session(id);

    std::unique_lock gate {nvhttp::stream_lifecycle_mutex};
    if (!stream::started_during_preview.load()) {
      const bool launches = rtsp_stream::has_pending_launches() || rtsp_stream::startups_in_flight() > 0;
      const bool stream_sessions = rtsp_stream::session_count() > 0;
      const bool gate_busy = nvhttp::stream_lifecycle_users.load() > 0 || nvhttp::rtsp_teardowns_in_progress.load() > 0;
      if (!launches && !stream_sessions && !gate_busy && left == 0 && !webrtc_stream::has_active_sessions()) {
        proc::proc.pause();
      }
    }
    webrtc_stream::stop_idle_capture(gate, &mark);
    if (gate.owns_lock()) {
      gate.unlock();
    }
    send_json(response, json {{"status", true}});
  }

  void PostWebRTCOffer(response_ptr response, request_ptr request) {
    if (!require_auth(response, request) || !check_content_type(response, request, "application/json")) {
      return;
    }
    const auto id = preview_id_of(*request);
    try {
      const auto body = json::parse(request->body);
      const auto sdp = body.at("sdp").get<std::string>();
      const auto type = body.contains("type") ? body.at("type").get<std::string>() : std::string {"offer"};
      bool known = false;
      {
        std::lock_guard lock {webrtc_stream::session_mutex};
        if (auto *session = webrtc_stream::find_session(id)) {
          session->remote_offer_sdp = sdp;
          session->remote_offer_type = type;
          session->state.has_remote_offer = true;
          session->last_error.clear();
          known = true;
        }
      }
      if (known) {
        QM_LOG(error) << "WebRTC: support is disabled at build time";
      }
      if (webrtc_stream::get_session_state(id)) {
        const auto error = webrtc_stream::get_last_error(id);
        send_json(response, json {{"error", error.empty() ? "Failed to process offer" : error}});
      } else {
        send_json(response, json {{"error", "Session not found"}});
      }
    } catch (const std::exception &e) {
      bad_request(response, e.what());
    }
  }

  void GetWebRTCAnswer(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    const auto id = preview_id_of(*request);
    {
      std::unique_lock lock {webrtc_stream::session_mutex};
      if (const auto *session = webrtc_stream::find_session(id); session && session->state.has_local_answer) {
        const auto sdp = session->local_answer_sdp;
        const auto type = session->local_answer_type;
        lock.unlock();
        send_json(response, json {{"status", true}, {"answer_ready", true}, {"sdp", sdp}, {"type", type}});
        return;
      }
    }
    const auto error = webrtc_stream::get_last_error(id);
    send_json(response, json {{"status", false}, {"error", error.empty() ? "Answer not ready" : error}});
  }

  void PostWebRTCIce(response_ptr response, request_ptr request) {
    if (!require_auth(response, request) || !check_content_type(response, request, "application/json")) {
      return;
    }
    const auto id = preview_id_of(*request);
    constexpr std::size_t per_request = 256;
    try {
      const auto body = json::parse(request->body);
      std::vector<json> values;
      const auto collect = [&](const json &list) {
        for (const auto &value : list) {
          if (values.size() == per_request) {
            break;
          }
          values.push_back(value);
        }
      };
      if (body.is_array()) {
        collect(body);
      } else if (body.is_object() && body.contains("candidates") && body["candidates"].is_array()) {
        collect(body["candidates"]);
      } else {
        values.push_back(body);
      }
      for (const auto &value : values) {
        if (!value.is_object()) {
          continue;
        }
        webrtc_stream::Session::IceCandidate candidate;
        candidate.sdp_mid = value.contains("sdpMid") ? value["sdpMid"].get<std::string>() : std::string {};
        candidate.sdp_mline_index = value.contains("sdpMLineIndex") ? value["sdpMLineIndex"].get<std::int32_t>() : -1;
        candidate.candidate = value.contains("candidate") ? value["candidate"].get<std::string>() : std::string {};
        if (candidate.candidate.empty()) {
          continue;
        }
        std::lock_guard lock {webrtc_stream::session_mutex};
        auto *session = webrtc_stream::find_session(id);
        if (!session) {
          send_json(response, json {{"error", "Session not found"}});
          return;
        }
        // A bound over the session's whole life, not per request.
        if (session->remote_candidates.size() < webrtc_stream::Session::max_remote_candidates) {
          session->remote_candidates.push_back(std::move(candidate));
          session->state.ice_candidates = session->remote_candidates.size();
        }
      }
      send_json(response, json {{"status", true}});
    } catch (const std::exception &e) {
      bad_request(response, e.what());
    }
  }

  void GetWebRTCIce(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    const auto id = preview_id_of(*request);
    const auto since = preview_since_of(*request);
    if (!since) {
      bad_request(response, "Invalid since parameter");
      return;
    }
    std::uint64_t next = *since;
    auto list = json::array();
    for (const auto &candidate : webrtc_stream::get_local_candidates(id, *since)) {
      list.push_back({{"sdpMid", candidate.sdp_mid}, {"sdpMLineIndex", candidate.sdp_mline_index}, {"candidate", candidate.candidate},
                      {"index", candidate.index}});
      next = std::max(next, candidate.index);
    }
    send_json(response, json {{"status", true}, {"candidates", std::move(list)}, {"next_since", next}});
  }

  void getWebRTCIceStream(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    const auto id = preview_id_of(*request);
    if (!webrtc_stream::get_session_state(id)) {
      bad_request(response, "Session not found");
      return;
    }
    const auto since = preview_since_of(*request);
    if (!since) {
      bad_request(response, "Invalid since parameter");
      return;
    }
    std::lock_guard lock {event_streams_mutex};
    reap_event_streams();
    if (event_streams_stopping_flag || event_streams.size() >= max_event_streams) {
      service_unavailable(response, "Too many preview event streams");
      return;
    }
    auto &stream = event_streams.emplace_back();
    stream.thread = std::thread {[response, id, since = *since, done = stream.done] {
      try {
        run_event_stream(response, id, since);
      } catch (const std::exception &e) {
        QM_LOG(warning) << "getWebRTCIceStream: " << e.what();
      }
      done->store(true);
    }};
  }

  void GetWebRTCCert(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    std::string path;
    {
      std::shared_lock lock {config::config_lock};
      path = config::nvhttp.cert;
    }
    const auto fingerprint = certificate_fingerprint(file_handler::read_file(path));
    send_json(response, json {{"cert_fingerprint", fingerprint}, {"cert_pem", file_handler::read_file(path)}});
  }

}  // namespace confighttp
