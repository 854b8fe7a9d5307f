// The control thread: the one thread that runs the control stream of all
// sessions (ping deadlines, ended applications, pad feedback and HDR to the
// clients, the message handlers) and services the control host between its
// passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace stream {

  struct session_t;
  struct control_server_t;

  // Thread body; returns when the process or the broadcast shuts down, or
  // when nothing is left to serve ("Process terminated").
  void controlBroadcastThread(control_server_t *server);

  // Registers the handlers of the client's message types (in table order).
  void register_control_handlers(control_server_t &server);

  // State that lives across passes of the control thread.
  struct control_thread_state_t {
    bool application_gone = false;
    std::chrono::steady_clock::time_point application_gone_since {};
  };

  struct control_pass_result_t {
    bool keep_running = true;  // false: nothing left, "Process terminated"
    std::uint32_t service_timeout = 150;  // ms until the next pass
  };

  // One pass over the sessions at `now` with the running application's id
  // (0 or less: none) and whether the RTSP server has launches in progress.
  // Takes the host and sessions mutexes itself.
  control_pass_result_t control_pass(control_server_t &server, control_thread_state_t &state, std::int32_t app_id, bool launch_activity, std::chrono::steady_clock::time_point now);

  // The exit of the thread: every remaining client is told the stream is
  // over, its input reset and its shutdown and control-end events raised.
  void control_thread_exit(control_server_t &server);

  // The handlers (each takes the session and the message's payload).
  namespace control_handlers {
    void on_periodic_ping(session_t *session, std::string_view payload);
    void on_start_a(session_t *session, std::string_view payload);
    void on_start_b(session_t *session, std::string_view payload);
    void on_termination(session_t *session, std::string_view payload);
    void on_loss_stats(session_t *session, std::string_view payload);
    void on_request_idr_frame(session_t *session, std::string_view payload);
    void on_invalidate_ref_frames(session_t *session, std::string_view payload);
    void on_input_data(session_t *session, std::string_view payload);
    void on_exec_server_cmd(session_t *session, std::string_view payload);
    void on_set_clipboard(session_t *session, std::string_view payload);
    void on_file_transfer_nonce_request(session_t *session, std::string_view payload);
  }  // namespace control_handlers

}  // namespace stream
