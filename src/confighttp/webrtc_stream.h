// Browser preview (WebRTC) sessions: the process-wide registry of preview
// sessions with their offer, answer and ICE candidates, the frame queues the
// video and audio intake fill, the keyframe throttle, the pool of audio
// sample buffers, and the state of the preview's own capture with its stop.
//
// This build creates no preview session (the console refuses creation), so
// the registry stays empty and the capture never starts outside tests, which
// fill both through the seam at the end of this header.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/mail.h"

namespace video {
  struct packet_raw_t;
}  // namespace video

namespace webrtc_stream {

  using clock = std::chrono::steady_clock;

  struct IceCandidateInfo {
    std::string sdp_mid;
    std::int32_t sdp_mline_index = -1;
    std::string candidate;
    std::uint64_t index = 0;
  };

  // A snapshot of one session, copied under the session mutex.
  struct SessionState {
    std::string id;
    std::optional<std::string> client_name;
    std::optional<std::string> client_uuid;
    bool audio = false;
    bool video = false;
    bool encoded = false;
    std::uint64_t audio_packets = 0;
    std::uint64_t video_packets = 0;
    std::uint64_t audio_dropped = 0;
    std::uint64_t video_dropped = 0;
    std::uint64_t audio_queue_frames = 0;
    std::uint64_t video_queue_frames = 0;
    std::uint32_t video_inflight_frames = 0;
    bool has_remote_offer = false;
    bool has_local_answer = false;
    std::uint64_t ice_candidates = 0;
    std::optional<std::int32_t> width;
    std::optional<std::int32_t> height;
    std::optional<std::int32_t> fps;
    std::optional<std::int32_t> bitrate_kbps;
    std::optional<std::string> codec;
    std::optional<bool> hdr;
    std::optional<bool> yuv444;
    std::optional<std::int32_t> audio_channels;
    std::optional<std::string> audio_codec;
    std::optional<std::string> profile;
    std::optional<std::string> stream_gpu_model;
    std::optional<std::string> video_pacing_mode;
    std::optional<std::int32_t> video_pacing_slack_ms;
    std::optional<std::int32_t> video_max_frame_age_ms;
    std::optional<clock::time_point> last_audio_at;
    std::optional<clock::time_point> last_video_at;
    std::uint64_t last_audio_bytes = 0;
    std::uint64_t last_video_bytes = 0;
    std::uint64_t video_bytes_total = 0;
    std::uint64_t audio_bytes_total = 0;
    bool last_video_idr = false;
    std::int64_t last_video_frame_index = -1;
  };

  using shared_bytes_t = std::shared_ptr<const std::vector<std::uint8_t>>;

  struct EncodedVideoFrame {
    shared_bytes_t data;  // one copy shared by every session
    std::int64_t frame_index = 0;
    bool idr = false;
    std::uint8_t packet_flag = 0;
    std::optional<clock::time_point> timestamp;
  };

  using sample_buffer_t = std::shared_ptr<std::vector<std::int16_t>>;

  struct RawAudioFrame {
    sample_buffer_t samples;
    std::int32_t sample_rate = 0;
    std::int32_t channels = 0;
    std::int32_t frames = 0;
    clock::time_point captured_at;
  };

  // Recycles sample buffers; at most `limit` wait for reuse.
  class AudioSamplePool {
  public:
    static constexpr std::size_t limit = 64;
    // A buffer of n samples (reused ones zero-filled where they grow); it
    // comes back to the pool when its last reference goes.
    sample_buffer_t acquire(std::size_t n);
    std::size_t pooled();

  private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<std::vector<std::int16_t>>> free_;  // guarded by mutex_
  };
  AudioSamplePool &audio_sample_pool();

  struct Session {
    struct IceCandidate {
      std::string sdp_mid;
      std::int32_t sdp_mline_index = -1;
      std::string candidate;
    };
    // A session keeps at most this many remote candidates in all.
    static constexpr std::size_t max_remote_candidates = 256;

    SessionState state;  // live values; the queue counts are taken at snapshot time

    std::string remote_offer_sdp;
    std::string remote_offer_type;
    std::string local_answer_sdp;
    std::string local_answer_type;
    std::string last_error;
    std::vector<IceCandidate> remote_candidates;
    std::vector<IceCandidateInfo> local_candidates;  // increasing index

    std::uint64_t max_video_frames = 1;
    std::deque<EncodedVideoFrame> video_queue;
    std::uint64_t max_audio_frames = 1;
    std::deque<RawAudioFrame> audio_queue;
    std::shared_ptr<std::atomic<std::uint32_t>> inflight_counter;

    bool waiting_for_keyframe = false;
    std::optional<clock::time_point> keyframe_wait_since;
    std::optional<clock::time_point> last_keyframe_request;
    std::optional<clock::time_point> drop_window_until;
    std::int32_t pacing_policy = 0;  // 0 newest only; 1, 2 newest only in a drop window; else queue
    std::optional<clock::time_point> pacing_mark_a;
    std::optional<clock::time_point> pacing_mark_b;
    bool pacing_flag = false;

    // True when a queued frame was dropped to make room. Caller holds the
    // session mutex.
    bool enqueue_video_frame(EncodedVideoFrame &&frame, bool prefer_keyframes);
    // Asks the capture for a key frame at most once per 100 ms. Caller holds
    // the session mutex.
    void request_keyframe(clock::time_point now, const std::string &reason);

    SessionState snapshot() const;
  };

  // Guards the registry and every field of every session.
  extern std::mutex session_mutex;
  // Woken after a session was removed.
  extern std::condition_variable session_cv;
  extern std::atomic<std::int32_t> active_session_count;
  extern std::atomic<std::uint32_t> teardowns_in_progress;
  // Preview demand for host statistics; guarded by stats_mutex.
  extern std::mutex stats_mutex;
  extern std::int64_t stats_demand_count;

  // The session of that id, or null. Caller holds session_mutex.
  Session *find_session(const std::string &id);
  // Removes one session (its queues go with it); false when there was none.
  // Caller holds session_mutex.
  bool erase_session(const std::string &id);

  std::optional<SessionState> get_session_state(const std::string &id);
  std::vector<SessionState> list_sessions();
  std::string get_local_answer(const std::string &id);
  std::string get_last_error(const std::string &id);
  std::vector<IceCandidateInfo> get_local_candidates(const std::string &id, std::uint64_t since);
  inline std::vector<IceCandidateInfo> local_candidates_since(const std::string &id, std::uint64_t since) {
    return get_local_candidates(id, since);
  }
  bool has_active_sessions();

  // The packet's bytes as sent (the key-frame substitutions applied).
  shared_bytes_t make_encoded_video_frame(const video::packet_raw_t &packet);
  // Hands one packet of the preview capture to every video session.
  void submit_video_packet(const video::packet_raw_t &packet);
  // Hands one audio frame (interleaved floats) to every audio session; a
  // buffer shorter than frames x channels is refused.
  void submit_audio_samples(const std::vector<float> &samples, std::int32_t sample_rate, std::int32_t channels, std::int32_t frames);

  // The preview's own capture.
  struct CaptureState {
    std::mutex lock;
    std::condition_variable stopped;
    std::atomic<bool> running {false};
    std::uint64_t starts_pending = 0;
    bool stopping = false;
    bool rearm = false;
    safe::mail_t mail;
    std::shared_ptr<std::array<std::uint8_t, 16>> target;  // its display identity
    std::shared_ptr<void> companion;
    std::thread threads[3];
    std::shared_ptr<safe::queue_t<std::shared_ptr<video::packet_raw_t>>> packets;
    bool stop_requested = false;
    bool marker_a = false;
    std::optional<std::string> marker_b;
    std::optional<std::string> marker_c;
    bool marker_d = false;
    std::atomic<std::uint32_t> teardowns {0};
  };
  CaptureState &capture_state();

  // Stops the preview capture once nothing uses it; `gate` (the stream
  // lifecycle gate) is held on entry and on return, released while the
  // capture threads are joined. A set `token` is one count of
  // teardowns_in_progress that is always released before returning.
  void stop_idle_capture(std::unique_lock<std::mutex> &gate, bool *token);

  // What the preview reaches in the layers beside it; entry installs them,
  // tests replace them.
  struct services_t {
    std::function<void()> activity_changed;  // host statistics demand changed; caller holds stats_mutex
    std::function<bool(const std::optional<std::array<std::uint8_t, 16>> &display_id, bool teardown)> stream_stopped;
    std::function<bool()> any_session_active;
    std::function<bool()> rtsp_busy;  // a stream, pending launch or teardown
    std::function<void()> request_rtsp_idr;  // raise "idr" on every stream session
    std::function<void()> clear_proton_policy;
    std::function<void()> reload_config;
    std::function<void()> gate_enter;
    std::function<void()> gate_leave;
  };
  void set_services(services_t services);
  // Tells the host statistics that the preview demand changed; the caller
  // holds stats_mutex.
  void notify_activity_changed();

  namespace seam {
    // Adds a session (tests only: this build has no other way in).
    Session &add_session(const std::string &id);
    // Removes every session and resets the counters and the capture state.
    void reset();
    // Replaces the steady clock of the intake (empty: the real one).
    void set_clock(std::function<clock::time_point()> now);
  }  // namespace seam

}  // namespace webrtc_stream
