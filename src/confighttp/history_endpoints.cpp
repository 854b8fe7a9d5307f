// The session history endpoints: the list of ended sessions, the detail of
// one session and its deletion through the history writer.
#include <future>

#include "confighttp/auth.h"
#include "confighttp/handlers.h"
#include "confighttp/status_json.h"
#include "foundation/logging.h"
#include "session_history/session_history.h"

namespace confighttp {

  namespace {
    using nlohmann::json;

    constexpr std::chrono::seconds history_delete_wait {5};

    const std::string *history_query(const http::server::ci_multimap_t &query, const char *name) {
      const auto it = query.find(name);
      return it == query.end() ? nullptr : &it->second;
    }

    std::string history_id_of(const http::server::request_t &request) {
      return request.path_match.size() > 1 ? request.path_match[1] : std::string {};
    }

    // Why a session is "degraded" or "failed": the figures its verdict was
    // taken from, for the page to name the rule that applied.
    void add_verdict_figures(sqlite3 *db, const session_history::session_summary_t &session, json &answer) {
      if (session.verdict != "degraded" && session.verdict != "failed") {
        return;
      }
      if (const auto figures = session_history::verdict_figures(db, session.uuid)) {
        answer["verdict_figures"] = {{"samples", figures->samples},
                                     {"slow_samples", figures->slow_samples},
                                     {"reported_losses", figures->reported_losses},
                                     {"frames_sent", figures->frames_sent}};
      }
    }
  }  // namespace

  void ListHistorySessions(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    const auto query = request->parse_query_string();
    const auto limit = history_limit(history_query(query, "limit"));
    const auto offset = history_offset(history_query(query, "offset"));
    json answer {{"sessions", json::array()}};
    session_history::with_read_connection([&](sqlite3 *db) {
      for (const auto &summary : session_history::list_sessions(db, limit, offset)) {
        auto row = session_summary_to_json(summary);
        add_verdict_figures(db, summary, row);
        answer["sessions"].push_back(std::move(row));
      }
    });
    answer["history_status"] = writer_status_to_json(session_history::writer_status());
    send_json(response, answer);
  }

  void GetHistorySession(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    const auto uuid = history_id_of(*request);
    const auto query = request->parse_query_string();
    const bool full = history_full(history_query(query, "full"));
    std::optional<session_history::session_detail_t> detail;
    json figures;
    session_history::with_read_connection([&](sqlite3 *db) {
      detail = session_history::load_session_detail(db, uuid, full);
      if (detail) {
        add_verdict_figures(db, detail->session, figures);
      }
    });
    if (!detail) {
      not_found(response, "Not Found");
      return;
    }
    auto answer = session_summary_to_json(detail->session);
    if (figures.contains("verdict_figures")) {
      answer["verdict_figures"] = figures["verdict_figures"];
    }
    answer["total_samples"] = static_cast<std::uint64_t>(detail->total_samples);
    answer["total_events"] = static_cast<std::uint64_t>(detail->total_events);
    answer["samples_truncated"] = detail->samples_truncated;
    answer["events_truncated"] = detail->events_truncated;
    answer["samples"] = json::array();
    for (const auto &sample : detail->samples) {
      answer["samples"].push_back(session_sample_to_json(sample));
    }
    answer["events"] = json::array();
    for (const auto &event : detail->events) {
      answer["events"].push_back(session_event_to_json(event));
    }
    answer["history_status"] = writer_status_to_json(session_history::writer_status());
    send_json(response, answer);
  }

  void DeleteHistorySession(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    const auto uuid = history_id_of(*request);
    constexpr std::string_view unavailable = "Session history subsystem unavailable";
    if (!session_history::is_enabled()) {
      service_unavailable(response, unavailable);
      return;
    }
    if (session_history::is_active_session(uuid)) {
      json_error(response, 409, "Cannot delete an active session");
      return;
    }
    if (!session_history::is_enabled()) {
      service_unavailable(response, unavailable);
      return;
    }
    auto done = std::make_shared<std::promise<session_history::delete_result_e>>();
    auto result = done->get_future();
    session_history::writer::write_cmd_t command;
    command.kind = session_history::writer::cmd_kind_e::delete_session;
    command.uuid = uuid;
    command.delete_done = std::move(done);
    if (!session_history::writer::enqueue(std::move(command))) {
      service_unavailable(response, unavailable);
      return;
    }
    // Runs on the console's task pool: other requests are served meanwhile.
    if (result.wait_for(history_delete_wait) != std::future_status::ready) {
      QM_LOG(error) << "session_history: timed out waiting for delete completion for uuid=" << uuid;
      json_error(response, 504, "Timed out waiting for session history delete");
      return;
    }
    switch (result.get()) {
      case session_history::delete_result_e::deleted:
        send_json(response, json {{"status", "ok"}, {"uuid", uuid}});
        return;
      case session_history::delete_result_e::not_found:
        not_found(response, "Not Found");
        return;
      case session_history::delete_result_e::active:
        json_error(response, 409, "Cannot delete an active session");
        return;
      case session_history::delete_result_e::unavailable:
        service_unavailable(response, unavailable);
        return;
      case session_history::delete_result_e::timed_out:
        json_error(response, 504, "Timed out waiting for session history delete");
        return;
      case session_history::delete_result_e::failed:
        service_unavailable(response, "Session history delete failed");
        return;
    }
    service_unavailable(response, "Session history delete failed");
  }

}  // namespace confighttp
