// The process-wide audio context that concurrent sessions share, and the
// retention of its control for a resumable application.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/audio/audio_control.h"

namespace audio {

  struct audio_ctx_t {
    // Set by the first session that chose its sink: only it switches the
    // default sink. A reclaimed context starts with it set.
    std::unique_ptr<std::atomic<bool>> sink_flag;
    std::unique_ptr<platf::audio_control_t> control;  // null: no audio
    bool sink_switched = false;  // the default sink must be put back
    platf::sink_t sink;
  };

  // A counted reference; dropping the last one runs the stop step and
  // destroys the context's members.
  using audio_ctx_ref_t = std::shared_ptr<audio_ctx_t>;

  // Null only when the start step failed (it never does today).
  audio_ctx_ref_t acquire_audio_ctx();

  // Start step of a fresh context: reclaims a retained control, or makes a
  // control and reads its sinks. Always 0; no control means no audio.
  int start_audio_control(audio_ctx_t &ctx);

  // Stop step of the last release: retains the control while the launched
  // application runs, else puts the default sink back.
  void release_retained_audio(audio_ctx_t &ctx);

  // Puts the default sink back when it was switched.
  void restore_default_sink(platf::audio_control_t *control, bool sink_switched, const std::string &host);

  // Right after a session took its context reference: a launch that no
  // session has seen yet clears the ended mark.
  void note_session_audio_start();

  // Retention record snapshot, for tests.
  struct retention_view_t {
    bool retained = false;
    bool app_ended = false;
    bool launch_pending = false;
    bool restore_busy = false;
  };

  retention_view_t retention_snapshot();

  // Drops a retained state without restoring and clears the marks (tests).
  void reset_retention();

}  // namespace audio
