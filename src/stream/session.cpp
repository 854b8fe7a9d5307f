// Stream session counters and the last launch identifier.
#include "stream/session.h"

#include <algorithm>
#include <mutex>

namespace stream {

  std::atomic<int> running_sessions {0};
  std::atomic<bool> launch_noted {false};

  namespace {
    std::mutex launch_id_mutex;
    std::optional<launch_id_t> launch_id;  // guarded by launch_id_mutex
  }  // namespace

  void note_last_launch_id(std::optional<launch_id_t> id) {
    launch_noted = true;
    if (!id || std::all_of(id->begin(), id->end(), [](std::uint8_t b) { return b == 0; })) {
      return;
    }
    std::lock_guard lock {launch_id_mutex};
    launch_id = *id;
  }

  std::optional<launch_id_t> last_launch_id() {
    std::lock_guard lock {launch_id_mutex};
    return launch_id;
  }

  void clear_last_launch_id() {
    std::lock_guard lock {launch_id_mutex};
    launch_id.reset();
  }

  void (*reset_session_input)(session_t &session) = nullptr;

  namespace session {

    void stop(session_t &session) {
      auto expected = state_e::RUNNING;
      if (!session.state.compare_exchange_strong(expected, state_e::STOPPING)) {
        return;
      }
      if (reset_session_input != nullptr) {
        reset_session_input(session);
      }
      if (session.shutdown_event) {
        session.shutdown_event->raise(true);
      }
    }

    void attach_mail(session_t &session) {
      if (!session.mail) {
        session.mail = std::make_shared<safe::mail_raw_t>();
      }
      auto &mail = *session.mail;
      session.shutdown_event = mail.event<bool>(mail::shutdown);
      session.video.idr_events = mail.event<bool>(mail::idr);
      session.video.invalidate_ref_frames_events = mail.event<std::pair<long, long>>(mail::invalidate_ref_frames);
      session.video.dynamic_bitrate_events = mail.event<int>(mail::dynamic_bitrate);
      session.control.feedback_queue = mail.queue<platf::gamepad_feedback_msg_t>(mail::gamepad_feedback);
    }

  }  // namespace session

}  // namespace stream
