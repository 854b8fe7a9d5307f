// The /launch path's own pieces that /resume shares: the lock both take,
// the display steps of a stream start with their roll-back, the session URL
// of the reply, and the stand-in points through which tests replace the
// display backend, the private-display composition and the encoder probe.
#pragma once

#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "nvhttp/client_store.h"
#include "nvhttp/private_display_compose.h"
#include "nvhttp/replies.h"
#include "platform/linux/display/display_backend.h"

namespace rtsp_stream {
  struct launch_session_t;
}

namespace nvhttp {

  // Serialises the ordinary launch path with /resume; taken after the stream
  // lifecycle gate.
  extern std::mutex launch_mutex;

  // Serialises the remote-session actions of /launch.
  extern std::mutex remote_session_mutex;

  // The built-in applications /launch recognises by uuid.
  inline constexpr std::string_view remote_input_app_uuid = "8CB5C136-DA67-4F99-B4A1-F9CD35005CF4";
  inline constexpr std::string_view terminate_app_uuid = "E16CBE1B-295D-4632-9A76-EC4180C857D3";

  // Writes the /launch reply when the request ends, then reverts the display
  // configuration at once when asked. Disarmed when the request is handed to
  // the resume handler, which writes its own reply.
  class launch_reply_guard {
  public:
    explicit launch_reply_guard(response_ptr response);
    ~launch_reply_guard();
    launch_reply_guard(const launch_reply_guard &) = delete;
    launch_reply_guard &operator=(const launch_reply_guard &) = delete;

    // Hands the response on; nothing is written or reverted afterwards.
    response_ptr disarm();

    pt::ptree tree;
    bool revert_after_reply = false;

  private:
    response_ptr response_;
  };

  // One /launch request as the remote-session actions and the replacement
  // check see it.
  struct launch_context_t {
    bool &host_audio;
    request_ptr request;
    launch_reply_guard &reply;
    std::int32_t running_app_id = 0;
    http::server::ci_multimap_t args;
    crypto::named_cert_t client;  // the caller's paired record
    std::string uuid;  // the caller's identity
    std::string name;
    // The dispatcher's hold of the lifecycle gate, let go across slow waits.
    std::unique_lock<std::mutex> *gate = nullptr;
    // The action's hold of remote_session_mutex, let go with the gate.
    std::unique_lock<std::mutex> *session_lock = nullptr;
  };

  // The launch record's display configuration request: kind 0 no change,
  // 2 revert; any other kind needs a configuration.
  struct display_configuration_request_t {
    int kind = 0;
    std::shared_ptr<rtsp_stream::launch_session_t> target;
    std::shared_ptr<rtsp_stream::launch_session_t> configuration;
  };

  // Revert: the backend's immediate revert. Otherwise applies the target's
  // private output configuration; false without a target (unless no change
  // is asked) or without a configuration.
  bool apply_stream_display_configuration(const display_configuration_request_t &request);

  // Withdraws the desired display the record registered (only when it
  // created it), republishes the modes and releases the client's private
  // output when it holds no lease.
  void withdraw_launch_display(const rtsp_stream::launch_session_t &session);

  // A launch that fails before its stream starts: reverts the private
  // display at once unless a stream runs or another client keeps a
  // composed display.
  void abort_launch_display(const rtsp_stream::launch_session_t &session);

  // Makes the application manager report the built-in "Remote Input"
  // application as the running one.
  void mark_input_only_app_running();

  // A copy of the paired client with exactly this uuid; nothing for an empty
  // uuid.
  std::optional<crypto::named_cert_t> find_paired_client(std::string_view uuid);

  // "<scheme><local address>:<RTSP port>" for the reply's sessionUrl0; an
  // IPv6 address goes in brackets, without its zone.
  std::string session_url(const rtsp_stream::launch_session_t &session, const http::server::request_t &request);

  // What a stream start asks of the display side and the encoders. An empty
  // member means the real service; tests install stand-ins.
  struct launch_services_t {
    std::function<platf::linux_display::backend_t &()> display_backend;
    std::function<private_display_result_e(const std::shared_ptr<rtsp_stream::launch_session_t> &)> compose_private_display;
    std::function<int()> probe_encoders;
  };

  void set_launch_services(launch_services_t services);

  // The display backend and the operations a launch or resume uses, through
  // the installed services.
  platf::linux_display::backend_t &launch_display_backend();
  private_display_result_e launch_compose_private_display(const std::shared_ptr<rtsp_stream::launch_session_t> &session);
  // 0 when an encoder works, another value when none does (-1 from the
  // probe; an installed probe_encoders service returns its own), or
  // launch_probe_pending when the probe (the start-up's, or one this call
  // started) did not end: its capture waited launch_probe_wait for a portal's user (the Share dialog),
  // or it ran launch_probe_limit in all. The refusal of the pending case is
  // logged here, once, unless `quiet` (a caller that goes on without an
  // encoder). The wait on the user stays well below what a client gives its
  // /launch and /resume replies (20 s and more).
  inline constexpr int launch_probe_pending = -2;
  inline constexpr std::chrono::seconds launch_probe_wait {12};
  inline constexpr std::chrono::seconds launch_probe_limit {60};
  int launch_probe_encoders(bool quiet = false);
  // The same with the caller's hold of the lifecycle gate and its shared
  // hold of config_lock released for the wait and taken again after it: the
  // wait may last while a dialog waits for its user, and a console save or
  // request meanwhile must not wait behind it (nor every console request
  // behind that save). `after_gate` (launch_mutex) is let go with the gate.
  int launch_probe_encoders(std::unique_lock<std::mutex> &gate, std::shared_lock<std::shared_mutex> &config_shared,
                            std::unique_lock<std::mutex> *after_gate, bool quiet = false);
  // What launch_probe_encoders returns when the probe ended because the
  // user refused screen sharing on the portal's dialog. The launch asked
  // again (one dialog); the next launch asks once more.
  inline constexpr int launch_probe_refused = -3;
  // What a Remote Input or Monitor session waits for before it holds the
  // configuration: the probe already running (the start-up's), starting
  // none, since these sessions stream with the encoders start-up found;
  // after a refused Share dialog, a probe that asks once more, as a launch
  // does. The caller's hold of the gate is let go for the wait, and with it
  // `after_gate` (remote_session_mutex). 0 (also when the probe found no
  // encoder; launch_missing_encoder tells), or launch_probe_pending /
  // launch_probe_refused with the refusal's line.
  int launch_wait_for_running_probe(std::unique_lock<std::mutex> &gate, std::unique_lock<std::mutex> *after_gate = nullptr);
  // The client's words for that refusal (with 503).
  inline constexpr const char *launch_probe_pending_text =
    "The host is still waiting for its desktop to allow screen capture; answer the screen-sharing dialog on the host and try again";
  inline constexpr const char *launch_probe_refused_text =
    "Screen sharing was refused on the host's desktop; to allow it, launch again and choose Share in the screen-sharing dialog on the host";
  // For the console where it lists displays: after a refused Share dialog
  // the words that say so and how to allow it (the next launch, resume or
  // Remote Input/Monitor session asks once more); empty otherwise.
  inline constexpr const char *console_share_refused_text =
    "Screen sharing was refused on the host's desktop, so no display can be captured; to allow it, start a stream or Remote Monitor "
    "and choose Share in the screen-sharing dialog on the host";
  std::string display_share_refusal();

  // A probe that found nothing to capture: no display of an X server,
  // Wayland compositor or portal could be opened.
  inline constexpr const char *launch_nothing_to_capture_text =
    "There is nothing to capture on the host: no display of an X server, Wayland compositor or screen-sharing portal could be opened; "
    "streams need the host started in a desktop session";
  // Whether the start-up's probe found nothing to capture (only the real
  // probe's finding counts: tests install one of their own).
  bool launch_nothing_to_capture();
  // The client's words for a failed probe: pending, refused, nothing to
  // capture, or no encoder.
  const char *launch_probe_failure_text(int probed);
  // For a Remote Input stream after its probe or wait gave `probed`: its
  // picture is the placeholder, but it goes through the chosen encoder as
  // any stream's does, and without one the session ends as soon as its
  // client connects. 0 when there is one (or an installed probe_encoders
  // service answered 0), else the failure to answer with
  // (launch_probe_failure_text).
  int launch_missing_encoder(int probed);

}  // namespace nvhttp
