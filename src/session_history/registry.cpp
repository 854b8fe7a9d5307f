// The registry of sessions being recorded and their start and end.
#include <algorithm>
#include <cctype>

#include "session_history/database.h"
#include "session_history/detail/sampler_state.h"
#include "session_history/detail/sql.h"
#include "session_history/sampler.h"
#include "session_history/writer.h"

namespace session_history {

  namespace {
    std::mutex active_sessions_mutex;
    std::unordered_map<std::string, registered_session_t> active_sessions;  // guarded by active_sessions_mutex

    std::mutex sources_mutex;
    sampler_sources_t sources;  // guarded by sources_mutex

    bool recording() {
      {
        std::lock_guard lk {settings_mutex};
        if (!settings.enabled) {
          return false;
        }
      }
      return is_enabled();
    }
  }  // namespace

  namespace detail {
    sampler_sources_t current_sources() {
      std::lock_guard lk {sources_mutex};
      return sources;
    }

    std::size_t registered_count() {
      std::lock_guard lk {active_sessions_mutex};
      return active_sessions.size();
    }

    void clear_registry() {
      std::lock_guard lk {active_sessions_mutex};
      active_sessions.clear();
    }
  }  // namespace detail

  void set_sampler_sources(sampler_sources_t next) {
    std::lock_guard lk {sources_mutex};
    sources = std::move(next);
  }

  std::string codec_display_name(const std::string &name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
      return static_cast<char>(std::tolower(c));
    });
    if (lower == "h264" || lower == "h.264") {
      return "H.264";
    }
    if (lower == "h265" || lower == "hevc") {
      return "HEVC";
    }
    if (lower == "av1") {
      return "AV1";
    }
    return name;
  }

  bool record_event(const session_event_t &event) {
    writer::write_cmd_t command;
    command.kind = writer::cmd_kind_e::event;
    command.event = event;
    return writer::enqueue(std::move(command));
  }

  void begin_session(const registered_session_t &session) {
    if (!recording()) {
      return;
    }
    log_line_t {1} << "session_history: begin_session uuid=" << session.uuid << " protocol=" << session.protocol;
    auto copy = session;
    if (copy.host_cpu_model.empty() || copy.host_gpu_model.empty()) {
      const auto describe = detail::current_sources().host_description;
      const auto host = describe ? describe() : host_description_t {};
      if (copy.host_cpu_model.empty()) {
        copy.host_cpu_model = host.cpu_model;
      }
      if (copy.host_gpu_model.empty()) {
        copy.host_gpu_model = host.gpu_model;
      }
    }
    copy.codec = codec_display_name(copy.codec);
    {
      std::lock_guard lk {active_sessions_mutex};
      active_sessions[copy.uuid] = copy;
    }
    writer::write_cmd_t command;
    command.kind = writer::cmd_kind_e::begin_session;
    command.session = copy;
    if (!writer::enqueue(std::move(command))) {
      log_line_t {3} << "session_history: failed to queue begin_session for uuid=" << copy.uuid;
    }
    if (!record_event({copy.uuid, detail::now_unix(), "stream_started", {}})) {
      log_line_t {3} << "session_history: failed to queue stream_started event for uuid=" << copy.uuid;
    }
  }

  void end_session(const std::string &uuid) {
    {
      std::lock_guard lk {active_sessions_mutex};
      active_sessions.erase(uuid);
    }
    detail::forget_sampler_state(uuid);
    if (!recording()) {
      return;
    }
    log_line_t {1} << "session_history: end_session uuid=" << uuid;
    if (!record_event({uuid, detail::now_unix(), "stream_ended", {}})) {
      log_line_t {3} << "session_history: failed to queue stream_ended event for uuid=" << uuid;
    }
    writer::write_cmd_t command;
    command.kind = writer::cmd_kind_e::end_session;
    command.uuid = uuid;
    if (!writer::enqueue(std::move(command))) {
      log_line_t {3} << "session_history: failed to queue end_session for uuid=" << uuid;
    }
    schedule_prune();
  }

  std::unordered_map<std::string, registered_session_t> snapshot_registry() {
    std::lock_guard lk {active_sessions_mutex};
    return active_sessions;
  }

  bool is_active_session(const std::string &uuid) {
    std::lock_guard lk {active_sessions_mutex};
    return active_sessions.count(uuid) != 0;
  }

}  // namespace session_history
