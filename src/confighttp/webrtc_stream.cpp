// The browser-preview registry: sessions, frame intake, keyframe throttle,
// the audio sample pool and the stop of the preview's own capture.
#include "confighttp/webrtc_stream.h"

#include <cmath>

#include "foundation/logging.h"
#include "video/packets.h"

namespace webrtc_stream {

  std::mutex session_mutex;
  std::condition_variable session_cv;
  std::atomic<std::int32_t> active_session_count {0};
  std::atomic<std::uint32_t> teardowns_in_progress {0};
  std::mutex stats_mutex;
  std::int64_t stats_demand_count = 0;

  namespace {
    // Guarded by session_mutex; a map keeps registry order stable.
    std::unordered_map<std::string, std::unique_ptr<Session>> &sessions() {
      static std::unordered_map<std::string, std::unique_ptr<Session>> table;
      return table;
    }

    std::mutex services_mutex;
    services_t installed;  // guarded by services_mutex
    std::function<clock::time_point()> test_clock;  // guarded by services_mutex

    services_t current_services() {
      std::lock_guard lock {services_mutex};
      return installed;
    }

    clock::time_point now_of_clock() {
      std::function<clock::time_point()> now;
      {
        std::lock_guard lock {services_mutex};
        now = test_clock;
      }
      return now ? now() : clock::now();
    }

    template<class F>
    auto call_or(const F &hook, decltype(hook()) fallback) {
      return hook ? hook() : fallback;
    }

    // A float sample as signed 16 bits: not finite 0, clamped to +-32767.
    std::int16_t to_pcm16(float x) {
      if (!std::isfinite(x)) {
        return 0;
      }
      if (x < -1.0f) {
        return -32767;
      }
      if (x > 1.0f) {
        return 32767;
      }
      return static_cast<std::int16_t>(std::lroundf(32767.0f * x));
    }
  }  // namespace

  sample_buffer_t AudioSamplePool::acquire(std::size_t n) {
    std::unique_ptr<std::vector<std::int16_t>> buffer;
    {
      std::lock_guard lock {mutex_};
      if (!free_.empty()) {
        buffer = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!buffer) {
      buffer = std::make_unique<std::vector<std::int16_t>>();
    }
    buffer->assign(n, 0);
    return sample_buffer_t {buffer.release(), [this](std::vector<std::int16_t> *returned) {
                              std::unique_ptr<std::vector<std::int16_t>> owned {returned};
                              owned->clear();
                              std::lock_guard lock {mutex_};
                              if (free_.size() < limit) {
                                free_.push_back(std::move(owned));
                              }
                            }};
  }

  std::size_t AudioSamplePool::pooled() {
    std::lock_guard lock {mutex_};
    return free_.size();
  }

  AudioSamplePool &audio_sample_pool() {
    // Never destroyed: buffers may come back from any thread at exit.
    static auto *pool = new AudioSamplePool;
    return *pool;
  }

  bool Session::enqueue_video_frame(EncodedVideoFrame &&frame, bool prefer_keyframes) {
    bool dropped = false;
    if (video_queue.size() >= max_video_frames && !video_queue.empty()) {
      auto victim = video_queue.begin();
      if (prefer_keyframes) {
        const auto p_frame = std::find_if(video_queue.begin(), video_queue.end(), [](const EncodedVideoFrame &f) {
          return !f.idr;
        });
        if (p_frame != video_queue.end()) {
          victim = p_frame;
        }
      }
      video_queue.erase(victim);
      dropped = true;
    }
    video_queue.push_back(std::move(frame));
    return dropped;
  }

  void Session::request_keyframe(clock::time_point now, const std::string &reason) {
    const bool was_waiting = waiting_for_keyframe;
    waiting_for_keyframe = true;
    keyframe_wait_since = now;
    drop_window_until.reset();
    pacing_mark_a.reset();
    pacing_mark_b.reset();
    pacing_flag = false;
    if (!was_waiting) {
      QM_LOG(debug) << "WebRTC: waiting for keyframe after encoded frame gap id=" << state.id << " reason=" << reason;
    }
    if (last_keyframe_request && now - *last_keyframe_request <= std::chrono::nanoseconds {99'999'999}) {
      return;
    }
    last_keyframe_request = now;
    safe::mail_t mail;
    {
      auto &capture = capture_state();
      std::lock_guard lock {capture.lock};
      mail = capture.mail;
    }
    if (mail) {
      if (auto idr = mail->event<bool>(mail::idr)) {
        idr->raise(true);
        QM_LOG(debug) << "WebRTC: keyframe requested (" << reason << ")";
      } else {
        QM_LOG(debug) << "WebRTC: keyframe request skipped (" << reason << ") - no idr event";
      }
      return;
    }
    const auto services = current_services();
    if (call_or(services.rtsp_busy, false) && services.request_rtsp_idr) {
      services.request_rtsp_idr();
      QM_LOG(debug) << "WebRTC: keyframe requested via RTSP (" << reason << ")";
      return;
    }
    QM_LOG(debug) << "WebRTC: keyframe request skipped (" << reason << ") - no capture mail";
  }

  SessionState Session::snapshot() const {
    SessionState copy = state;
    copy.video_queue_frames = video_queue.size();
    copy.audio_queue_frames = audio_queue.size();
    copy.video_inflight_frames = inflight_counter ? inflight_counter->load() : 0;
    return copy;
  }

  Session *find_session(const std::string &id) {
    auto &table = sessions();
    const auto it = table.find(id);
    return it == table.end() ? nullptr : it->second.get();
  }

  bool erase_session(const std::string &id) {
    return sessions().erase(id) != 0;
  }

  std::optional<SessionState> get_session_state(const std::string &id) {
    std::lock_guard lock {session_mutex};
    if (const auto *session = find_session(id)) {
      return session->snapshot();
    }
    return std::nullopt;
  }

  std::vector<SessionState> list_sessions() {
    std::lock_guard lock {session_mutex};
    std::vector<SessionState> list;
    list.reserve(sessions().size());
    for (const auto &[id, session] : sessions()) {
      list.push_back(session->snapshot());
    }
    return list;
  }

  std::string get_local_answer(const std::string &id) {
    std::lock_guard lock {session_mutex};
    const auto *session = find_session(id);
    return session ? session->local_answer_sdp : std::string {};
  }

  std::string get_last_error(const std::string &id) {
    std::lock_guard lock {session_mutex};
    const auto *session = find_session(id);
    return session ? session->last_error : std::string {};
  }

  std::vector<IceCandidateInfo> get_local_candidates(const std::string &id, std::uint64_t since) {
    std::lock_guard lock {session_mutex};
    std::vector<IceCandidateInfo> list;
    if (const auto *session = find_session(id)) {
      for (const auto &candidate : session->local_candidates) {
        if (candidate.index > since) {
          list.push_back(candidate);
        }
      }
    }
    return list;
  }

  bool has_active_sessions() {
    auto &capture = capture_state();
    {
      std::lock_guard lock {capture.lock};
      if (capture.starts_pending != 0) {
        return true;
      }
    }
    return active_session_count.load() != 0;
  }

  shared_bytes_t make_encoded_video_frame(const video::packet_raw_t &packet) {
    return std::make_shared<const std::vector<std::uint8_t>>(video::apply_replacements(packet));
  }

  void submit_video_packet(const video::packet_raw_t &packet) {
    if (active_session_count.load() == 0 || !capture_state().running.load() || packet.channel_data != nullptr) {
      return;
    }
    // One copy for every session, made before the lock.
    const auto bytes = make_encoded_video_frame(packet);
    std::lock_guard lock {session_mutex};
    for (auto &[id, session] : sessions()) {
      auto &s = *session;
      if (!s.state.video) {
        continue;
      }
      EncodedVideoFrame frame;
      frame.data = bytes;
      frame.frame_index = packet.frame_index();
      frame.idr = packet.is_idr();
      frame.packet_flag = packet.after_ref_frame_invalidation ? 1 : 0;
      frame.timestamp = packet.frame_timestamp;
      const auto now = now_of_clock();
      if (!s.waiting_for_keyframe &&
          (s.pacing_policy == 0 || ((s.pacing_policy == 1 || s.pacing_policy == 2) && s.drop_window_until && *s.drop_window_until > now))) {
        std::uint64_t cleared = 0;
        while (!s.video_queue.empty()) {
          s.video_queue.pop_front();
          ++s.state.video_dropped;
          ++cleared;
        }
        if (cleared > 0 && !frame.idr) {
          s.request_keyframe(now, "encoded queue drop");
        }
      }
      const bool idr = frame.idr;
      const auto size = frame.data->size();
      const auto index = frame.frame_index;
      const bool dropped = s.enqueue_video_frame(std::move(frame), s.waiting_for_keyframe);
      ++s.state.video_packets;
      s.state.last_video_at = now;
      s.state.last_video_bytes = size;
      s.state.video_bytes_total += size;
      s.state.last_video_idr = idr;
      s.state.last_video_frame_index = index;
      if (dropped) {
        ++s.state.video_dropped;
        if (!idr) {
          s.request_keyframe(now, "encoded queue overflow");
        }
      }
    }
  }

  void submit_audio_samples(const std::vector<float> &samples, std::int32_t sample_rate, std::int32_t channels, std::int32_t frames) {
    if (active_session_count.load() == 0 || samples.empty()) {
      return;
    }
    frames = std::max(frames, 0);
    channels = std::max(channels, 0);
    const auto needed = static_cast<std::uint64_t>(frames) * static_cast<std::uint64_t>(channels);
    if (samples.size() < needed) {
      QM_LOG(warning) << "WebRTC: audio frame refused: " << samples.size() << " samples for " << frames << " frames of " << channels
                      << " channels";
      return;
    }
    const std::vector<float> *input = &samples;
    std::vector<float> folded;
    const auto services = current_services();
    if (call_or(services.rtsp_busy, false) && channels > 2) {
      folded.resize(2 * static_cast<std::size_t>(frames));
      for (std::size_t i = 0; i < static_cast<std::size_t>(frames); ++i) {
        folded[2 * i] = samples[i * channels];
        folded[2 * i + 1] = samples[i * channels + 1];
      }
      input = &folded;
      channels = 2;
    }
    const auto n = static_cast<std::size_t>(channels) * static_cast<std::size_t>(frames);
    auto buffer = audio_sample_pool().acquire(n);
    for (std::size_t i = 0; i < n; ++i) {
      (*buffer)[i] = to_pcm16((*input)[i]);
    }
    const auto now = now_of_clock();
    std::lock_guard lock {session_mutex};
    for (auto &[id, session] : sessions()) {
      auto &s = *session;
      if (!s.state.audio) {
        continue;
      }
      bool dropped = false;
      if (s.audio_queue.size() >= s.max_audio_frames && !s.audio_queue.empty()) {
        s.audio_queue.pop_front();
        dropped = true;
      }
      s.audio_queue.push_back(RawAudioFrame {buffer, sample_rate, channels, frames, now});
      if (dropped) {
        ++s.state.audio_dropped;
      }
      ++s.state.audio_packets;
      s.state.last_audio_at = now;
      s.state.last_audio_bytes = 2 * n;
      s.state.audio_bytes_total += 2 * n;
    }
  }

  CaptureState &capture_state() {
    static CaptureState state;
    return state;
  }

  void set_services(services_t services) {
    std::lock_guard lock {services_mutex};
    installed = std::move(services);
  }

  void notify_activity_changed() {
    const auto services = current_services();
    if (services.activity_changed) {
      services.activity_changed();
    }
  }

  void stop_idle_capture(std::unique_lock<std::mutex> &gate, bool *token) {
    const auto release_token = [token] {
      if (token && *token) {
        teardowns_in_progress.fetch_sub(1);
        *token = false;
      }
    };
    auto &capture = capture_state();
    std::unique_lock lock {capture.lock};
    if (active_session_count.load() != 0 || capture.starts_pending != 0 || capture.stopping) {
      lock.unlock();
      release_token();
      return;
    }
    capture.teardowns.fetch_add(1);
    capture.stopping = true;
    const bool was_running = capture.running.exchange(false);
    std::optional<std::array<std::uint8_t, 16>> display_id;
    if (capture.target) {
      display_id = *capture.target;
    }
    if (capture.mail) {
      capture.mail->event<bool>(mail::shutdown)->raise(true);
    }
    capture.stop_requested = true;
    if (capture.packets) {
      capture.packets->stop();
    }
    std::thread threads[3];
    for (int i = 0; i < 3; ++i) {
      threads[i] = std::move(capture.threads[i]);
    }
    lock.unlock();
    gate.unlock();
    for (const int i : {2, 0, 1}) {
      if (threads[i].joinable()) {
        threads[i].join();
      }
    }
    gate.lock();
    lock.lock();
    capture.companion.reset();
    capture.packets.reset();
    capture.mail.reset();
    capture.marker_a = false;
    capture.marker_b.reset();
    capture.marker_c.reset();
    capture.marker_d = false;
    const auto services = current_services();
    if (was_running) {
      if (call_or(services.rtsp_busy, false)) {
        QM_LOG(debug) << "WebRTC: stopped idle capture without disturbing an active, pending, or tearing-down RTSP session.";
      } else {
        QM_LOG(debug) << "WebRTC: stopped idle capture and is checking for final shared platform teardown.";
      }
      if (services.clear_proton_policy) {
        services.clear_proton_policy();
      }
    }
    capture.teardowns.fetch_sub(1);
    // The display side's decision asks this layer whether previews are
    // active, which takes the capture lock: it runs without it ("stopping"
    // keeps other stops and starts out meanwhile).
    lock.unlock();
    const bool ended = services.stream_stopped ? services.stream_stopped(display_id, token && *token) : false;
    lock.lock();
    capture.target.reset();
    if (ended) {
      capture.rearm = false;
      capture.stopping = false;
      lock.unlock();
      capture.stopped.notify_all();
      if (services.gate_enter) {
        services.gate_enter();
      }
      release_token();
      if (!call_or(services.any_session_active, false) && services.reload_config) {
        services.reload_config();
      }
      if (services.gate_leave) {
        services.gate_leave();
      }
      return;
    }
    capture.stopping = false;
    lock.unlock();
    capture.stopped.notify_all();
    release_token();
  }

  namespace seam {
    Session &add_session(const std::string &id) {
      std::lock_guard lock {session_mutex};
      auto &slot = sessions()[id];
      if (!slot) {
        slot = std::make_unique<Session>();
        slot->state.id = id;
        active_session_count.fetch_add(1);
      }
      return *slot;
    }

    void reset() {
      {
        std::lock_guard lock {session_mutex};
        sessions().clear();
        active_session_count = 0;
      }
      teardowns_in_progress = 0;
      {
        std::lock_guard lock {stats_mutex};
        stats_demand_count = 0;
      }
      auto &capture = capture_state();
      std::lock_guard lock {capture.lock};
      capture.running = false;
      capture.starts_pending = 0;
      capture.stopping = false;
      capture.mail.reset();
      capture.target.reset();
      capture.packets.reset();
      capture.teardowns = 0;
      capture.stop_requested = false;
      std::lock_guard services_lock {services_mutex};
      test_clock = nullptr;
    }

    void set_clock(std::function<clock::time_point()> now) {
      std::lock_guard lock {services_mutex};
      test_clock = std::move(now);
    }
  }  // namespace seam

}  // namespace webrtc_stream
