// The clipboard, runtime-bitrate, adaptive-bitrate-capabilities and
// bandwidth-probe routes. All run on the HTTPS server thread; later probe
// chunks go out from its send completions.
#include "nvhttp/session_controls.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "config/records/config.h"
#include "foundation/logging.h"
#include "nvhttp/client_identity.h"
#include "nvhttp/handlers.h"
#include "nvhttp/launch_record.h"
#include "platform/linux/clipboard.h"
#include "stream/broadcast.h"
#include "stream/session.h"

namespace nvhttp {

  namespace {

    std::mutex hooks_mutex;
    std::function<std::int64_t()> probe_clock;  // guarded by hooks_mutex; null: steady clock
    std::function<std::vector<std::string>()> connected_client_ids;  // guarded by hooks_mutex

    std::int64_t probe_now() {
      std::function<std::int64_t()> clock;
      {
        std::lock_guard lock {hooks_mutex};
        clock = probe_clock;
      }
      if (clock) {
        return clock();
      }
      return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    std::vector<std::string> stream_client_ids() {
      std::function<std::vector<std::string>()> source;
      {
        std::lock_guard lock {hooks_mutex};
        source = connected_client_ids;
      }
      return source ? source() : std::vector<std::string> {};
    }

    bool may_watch(const std::optional<crypto::named_cert_t> &record) {
      return record && (record->perm & perm_view_any) != 0;
    }

    // A reply of only a status (and a body), closing the connection after it.
    // Closing is marked after the write so the reply keeps its length line.
    void reply_and_close(const response_ptr &response, int status, std::string_view body = {},
                         const http::server::ci_multimap_t &headers = {}) {
      response->write(status, body, headers);
      response->close_connection_after_response(true);
    }

    struct clipboard_access_t {
      std::string_view operation;
      std::string_view permission;
      std::uint32_t bit;
      std::string_view doing;  // "get" or "set", for the not-streaming line
    };

    // The checks both clipboard routes share, in order. Writes the refusal
    // and returns false when the request goes no further.
    bool admit_clipboard_request(const response_ptr &response, const http::server::request_t &request,
                                 const clipboard_access_t &access) {
      print_request(request);
      const auto record = paired_client_for_request(request);
      if (!may_watch(record) || (record->perm & access.bit) == 0) {
        log_permission_denied(access.operation, access.permission, record, false);
        reply_and_close(response, 401);
        return false;
      }
      // A missing type is refused like an unsupported one, so the client
      // always gets an answer.
      const auto type = query_param(request.parse_query_string(), "type", "");
      if (type != "text") {
        QM_LOG(debug) << "Clipboard type [" << escape_for_log(type) << "] is not supported!";
        reply_and_close(response, 400);
        return false;
      }
      const auto [uuid, name] = request_client_identity(request, record);
      const auto ids = stream_client_ids();
      if (uuid.empty() || std::find(ids.begin(), ids.end(), uuid) == ids.end()) {
        QM_LOG(debug) << "Client [" << name << "] trying to " << access.doing << " clipboard is not connected to a stream";
        reply_and_close(response, 403);
        return false;
      }
      return true;
    }

    // The requested bitrate: decimal digits with an optional '-'. Anything
    // else, and 0 or less, is nothing; values beyond 32 bits saturate.
    std::optional<std::int32_t> requested_bitrate(std::string_view text) {
      if (text.empty()) {
        return std::nullopt;
      }
      const auto value = parse_query_number(text);
      if (!value || *value <= 0) {
        return std::nullopt;
      }
      return static_cast<std::int32_t>(std::min<std::int64_t>(*value, std::numeric_limits<std::int32_t>::max()));
    }

    // The /bitrate reply tree, written however the handler ends.
    struct bitrate_reply_t {
      response_ptr response;
      pt::ptree tree;

      ~bitrate_reply_t() {
        try {
          write_xml_reply(tree, response);
        } catch (const std::exception &e) {
          QM_LOG(error) << "SetBitrate: reply lost: " << e.what();
        }
      }

      void finish(std::int32_t bitrate, int status, std::string_view message = {}) {
        tree.put("root.bitrate", bitrate);
        tree.put("root.<xmlattr>.status_code", status);
        if (!message.empty()) {
          tree.put("root.<xmlattr>.status_message", std::string {message});
        }
      }
    };

    struct probe_window_t {
      std::int64_t window_start = 0;  // steady nanoseconds; 0 while no window is open
      std::uint32_t count = 0;  // probes started in the window
    };

    struct probe_rate_table_t {
      std::mutex mutex;
      std::unordered_map<std::string, probe_window_t> entries;  // guarded by mutex; never shrinks
    };

    probe_rate_table_t &probe_rate_table() {
      static probe_rate_table_t table;
      return table;
    }

    const std::string &probe_filler() {
      static const std::string filler(probe_chunk_bytes, 'Z');
      return filler;
    }

    // Opens or counts the client's probe window; false when its limit is reached.
    bool take_probe_slot(const std::string &uuid) {
      auto &table = probe_rate_table();
      std::lock_guard lock {table.mutex};
      auto &entry = table.entries[uuid];
      const auto now = probe_now();
      if (entry.window_start == 0 || now - entry.window_start >= probe_window_ns) {
        entry.window_start = now;
        entry.count = 1;
        return true;
      }
      if (entry.count >= probes_per_window) {
        return false;
      }
      ++entry.count;
      return true;
    }

  }  // namespace

  void set_probe_clock(std::function<std::int64_t()> clock) {
    std::lock_guard lock {hooks_mutex};
    probe_clock = std::move(clock);
  }

  void set_connected_client_ids_source(std::function<std::vector<std::string>()> source) {
    std::lock_guard lock {hooks_mutex};
    connected_client_ids = std::move(source);
  }

  void clipboard_read(response_ptr response, request_ptr request) {
    if (!admit_clipboard_request(response, *request, {"Read Clipboard", "Read clipboard", perm_clipboard_read, "get"})) {
      return;
    }
    response->write(200, platf::get_clipboard());
  }

  void clipboard_write(response_ptr response, request_ptr request) {
    if (!admit_clipboard_request(response, *request, {"Write Clipboard", "Set clipboard", perm_clipboard_set, "set"})) {
      return;
    }
    if (!platf::set_clipboard(request->body)) {
      QM_LOG(debug) << "Setting clipboard failed!";
      reply_and_close(response, 500);
      return;
    }
    response->write(200);
  }

  void runtime_bitrate(response_ptr response, request_ptr request) {
    print_request(*request);
    bitrate_reply_t reply {response, {}};

    const auto record = paired_client_for_request(*request);
    if (!may_watch(record)) {
      log_permission_denied("SetBitrate", "View stream", record, false);
      reply.finish(0, 403, permission_denied_text(record, "View stream"));
      return;
    }

    const auto requested = requested_bitrate(query_param(request->parse_query_string(), "bitrate", "0"));
    if (!requested) {
      reply.finish(0, 400, "Missing or invalid bitrate parameter");
      return;
    }

    int max_bitrate;
    {
      std::shared_lock lock {config::config_lock};
      max_bitrate = config::video.max_bitrate;
    }
    std::int32_t target = *requested;
    if (max_bitrate > 0 && *requested > max_bitrate) {
      target = std::min(max_bitrate, runtime_bitrate_ceiling);
    } else if (*requested > runtime_bitrate_ceiling) {
      target = runtime_bitrate_ceiling;
    }
    if (target != *requested) {
      QM_LOG(info) << "Clamped requested bitrate " << *requested << " kbps to " << target << " kbps";
    }

    const auto [uuid, name] = request_client_identity(*request, record);
    int changed = 0;
    if (auto ctx = stream::broadcast_holder.running()) {
      std::lock_guard lock {ctx->control_server.sessions_mutex};
      for (auto *session : ctx->control_server.sessions) {
        if (!session || !session->video.dynamic_bitrate_events || session->client_id != uuid) {
          continue;
        }
        session->config.video.bitrate = target;
        session->config.video.client_bitrate_kbps = target;
        session->video.dynamic_bitrate_events->raise(target);
        ++changed;
      }
    }

    if (changed > 0) {
      QM_LOG(info) << "Client [" << name << "] set runtime bitrate to " << target << " kbps (" << changed << " session(s))";
      reply.finish(target, 200);
    } else {
      QM_LOG(warning) << "Bitrate change requested by [" << name << "] but no matching active session was found";
      reply.finish(0, 404, "No active session for this client");
    }
  }

  void abr_capabilities(response_ptr response, request_ptr request) {
    print_request(*request);
    const auto record = paired_client_for_request(*request);
    if (!may_watch(record)) {
      log_permission_denied("AbrCapabilities", "View stream", record, true);
      reply_and_close(response, 401);
      return;
    }
    reply_and_close(response, 200, abr_capabilities_document, {{"Content-Type", "application/json"}});
  }

  void sablewave_bandwidth_probe(response_ptr response, request_ptr request) {
    // Not printed: a client may ask for many probes.
    const auto record = paired_client_for_request(*request);
    const auto [uuid, name] = request_client_identity(*request, record);
    if (!record || uuid.empty()) {
      reply_and_close(response, 403, "Paired client required");
      return;
    }
    if (!take_probe_slot(uuid)) {
      reply_and_close(response, 429, "Probe rate limit reached");
      return;
    }
    response->write(200, {{"Content-Type", "application/octet-stream"},
                          {"Cache-Control", "no-store"},
                          {"Content-Length", std::to_string(probe_body_bytes)}});
    response->close_connection_after_response(true);
    sendSableWaveProbeChunk(std::make_shared<sablewave_probe_state_t>(sablewave_probe_state_t {std::move(response), probe_body_bytes}));
  }

  void sendSableWaveProbeChunk(const std::shared_ptr<sablewave_probe_state_t> &state) {
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(state->remaining, probe_chunk_bytes));
    state->response->write(std::string_view {probe_filler()}.substr(0, chunk));
    state->remaining -= chunk;
    if (state->remaining == 0) {
      return;  // the last chunk goes out when the reply is released
    }
    state->response->send([state](const std::error_code &ec) {
      if (!ec) {
        sendSableWaveProbeChunk(state);
      }
    });
  }

}  // namespace nvhttp
