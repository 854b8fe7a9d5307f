// The capture side of a stream session and its encode loops: the capture
// thread with its image pool, frame fan-out and display selection, the
// encode loop of one encode session, the wavelet-codec loop, and the cycle
// that ties them together for the session's whole video life.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/mail.h"
#include "platform/linux/capture/display.h"
#include "video/color.h"
#include "video/encoders.h"
#include "video/packets.h"
#include "video/video.h"

namespace video {

  using img_event_t = std::shared_ptr<safe::event_t<std::shared_ptr<platf::img_t>>>;

  // One consumer's request to a capture thread.
  struct capture_ctx_t {
    img_event_t images;  // raised with every captured image; stopped by a consumer that leaves
    config_t config;
  };

  using capture_queue_t = std::shared_ptr<safe::queue_t<capture_ctx_t>>;

  // The consumers' word that their encoder is free for the next image. When
  // the encoder is slower than the frame interval, a picture captured on the
  // capture clock waits in the consumer's event until the encoder is done
  // with the one before (half an encode on average); capturing when the
  // encoder asks hands it a picture as fresh as the capture can make. One per
  // capture thread, shared by all its consumers.
  class encoder_demand_t {
  public:
    using clock = std::chrono::steady_clock;

    struct state_t {
      std::uint64_t asks = 0;  // every ask
      std::uint64_t hungry = 0;  // asks with no image waiting: that encoder idles until one comes
      clock::time_point last_ask {};
      bool last_hungry = false;
    };

    // A consumer is about to take its next image; `image_waiting`: one is
    // already there, so it starts at once.
    void ready(bool image_waiting = false);

    // True once a consumer has asked: consumers that never ask (the wavelet
    // loop) keep the capture on its own clock.
    bool engaged() const;

    state_t state() const;

    // Waits until the ask count differs from `seen` (then updated), `until`
    // passes, or `stop_waiting` turns true; it is read under the lock that
    // wake() takes, so a wake() after the condition changed is never lost.
    // True when a consumer asked.
    bool wait(std::uint64_t &seen, clock::time_point until, const std::function<bool()> &stop_waiting);

    // Wakes a waiting capture thread to look at its stop condition again.
    void wake();

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    state_t state_;  // guarded by mutex_
  };

  // The capture display as the encode side sees it: a weak reference that
  // the capture thread replaces under the mutex.
  struct display_ref_t {
    std::mutex mutex;
    std::weak_ptr<platf::display_t> display;  // guarded by mutex
  };

  // Sleeps min(50 * 2^min(attempts, 6), 2000) ms, then counts the attempt.
  void capture_backoff(std::uint64_t &attempts);
  std::chrono::milliseconds capture_backoff_delay(std::uint64_t attempts);

  // The capture thread body: owns the capture display until the queue stops
  // or capture ends, then stops every consumer's image event.
  // With `demand`, each picture is taken when a consumer's encoder asks for
  // one (at most at the stream's rate).
  void captureThread(capture_queue_t queue, display_ref_t &display_ref, safe::event_t<bool> &reinit_event, const encoder_t &encoder, encoder_demand_t *demand = nullptr);

  // Picks the display to capture from the platform's names (in/out) and the
  // index (in/out; -1 none).
  void select_capture_display(platf::mem_type_e mem_type, std::vector<std::string> &names, int &index, const std::optional<std::string> &output, bool use_output, bool log);

  // The display names selection enumerates; tests put their own lister in.
  using display_lister_t = std::function<std::vector<std::string>(platf::mem_type_e)>;
  void set_display_lister(display_lister_t lister);

  // Case-insensitive position of `name` in `names`.
  std::optional<std::size_t> find_display_index(const std::string &name, const std::vector<std::string> &names);

  // The display a "switch_display" index asks for; none for an explicit
  // source, a negative index or an empty list; indexes past the end take the
  // last display.
  std::optional<std::string> display_name_for_switch(bool explicit_source, int index, const std::vector<std::string> &names);

  // Reports the display a reinit re-selected (the application manager's
  // active capture display); installed at start-up.
  void set_capture_display_observer(std::function<void(const std::string &)> observer);

  // The image pool and fan-out of one capture thread, driven through the two
  // capture callbacks. Capture-thread only.
  class capture_pool_t {
  public:
    static constexpr std::size_t slot_count = 12;
    static constexpr auto history_window = std::chrono::seconds {3};
    // The longest a pull waits for an encoder to ask: a consumer between
    // encode sessions, or stalled, must not stop the capture from noticing
    // display changes and new consumers.
    static constexpr auto demand_wait_limit = std::chrono::milliseconds {200};

    capture_pool_t(capture_queue_t queue, std::vector<capture_ctx_t> &consumers);

    // The pull callback: an image to capture into; false once the request
    // queue has stopped.
    bool wait(platf::display_t &display, std::shared_ptr<platf::img_t> &out);

    // The push callback: hands the image to every consumer; false ends the
    // capture call (queue stopped, no consumer of a paced display, or a
    // display switch that needs a reinit).
    bool fan_out(platf::display_t &display, std::shared_ptr<platf::img_t> &&img, bool frame_captured);

    // Drops every pooled image and the busy history.
    void release();

    std::size_t filled() const;
    std::uint64_t wait_count() const { return wait_count_; }

    // Display-switch state the fan-out reads and the thread resolves.
    bool paced = false;
    bool explicit_source = false;
    bool reinit_requested = false;
    std::optional<std::string> requested_display;
    std::vector<std::string> *display_names = nullptr;
    safe::mail_raw_t::event_t<int> switch_display;
    std::uint64_t switch_seen = 0;
    encoder_demand_t *demand = nullptr;  // none: capture on the capture clock alone

  private:
    capture_queue_t queue_;
    std::vector<capture_ctx_t> &consumers_;
    std::vector<std::shared_ptr<platf::img_t>> slots_;  // front: most recently handed out
    std::vector<std::optional<std::chrono::steady_clock::time_point>> busy_history_;
    std::uint64_t wait_count_ = 0;
    // What the pool has seen of the encoders' asks. With one consumer it
    // also follows that encoder's time per picture (from taking one to the
    // next ask; a moving average, ns) and the capture's own time (pull to
    // raise), and pulls that much before the encoder is due, so the picture
    // is ready when the encoder is.
    std::uint64_t asks_seen_ = 0;
    std::uint64_t hungry_seen_ = 0;
    bool serving_hungry_ = false;  // the pull answered an encoder that waits
    std::optional<std::chrono::steady_clock::time_point> encode_started_;
    std::optional<std::chrono::steady_clock::time_point> raised_at_;
    std::chrono::steady_clock::time_point pulled_at_ {};
    double encode_ns_ = 0;
    double capture_ns_ = 0;
    // Taking a picture while the encoder works pays only on another
    // processor: on a single one the capture would take it from the encoder.
    bool lead_ = true;
    // Pulls that waited for the encoder, over a window, for the one log line
    // that says the capture follows the encoder.
    std::chrono::steady_clock::time_point demand_window_start_ {};
    std::uint32_t window_pulls_ = 0;
    std::uint32_t window_waits_ = 0;
    bool demand_logged_ = false;

    void wait_for_demand();
    void observe(const encoder_demand_t::state_t &st);
  };

  // Creates a fresh image event (running, empty).
  img_event_t make_img_event();

  // The mail entries one stream's encode loop reads and raises. A shared
  // capture hands them over without the session's mail.
  struct encode_posts_t {
    safe::mail_raw_t::event_t<bool> shutdown;
    packet_queue_t packets;  // the process-wide "video_packets"
    safe::mail_raw_t::event_t<bool> idr;
    safe::mail_raw_t::event_t<std::pair<std::int64_t, std::int64_t>> invalidate;
    safe::mail_raw_t::event_t<int> bitrate;
    safe::mail_raw_t::event_t<input::touch_port_t> touch_port;
    hdr_event_t hdr;

    // The entries of a session's mail.
    static encode_posts_t of(const safe::mail_t &mail);
  };

  // One capture thread with what its consumers share: the request queue,
  // the reinit event, the published display and the encoder whose memory
  // type the images have.
  struct capture_thread_ctx_t {
    capture_queue_t capture_ctx_queue = std::make_shared<safe::queue_t<capture_ctx_t>>(30);
    std::thread capture_thread;
    safe::event_t<bool> reinit_event;
    encoder_t *encoder = nullptr;
    display_ref_t display;
    encoder_demand_t demand;

    capture_thread_ctx_t() = default;
    capture_thread_ctx_t(const capture_thread_ctx_t &) = delete;
    capture_thread_ctx_t &operator=(const capture_thread_ctx_t &) = delete;
    ~capture_thread_ctx_t() { stop(); }

    // Starts the capture thread for `e`; `on_end` runs on that thread once
    // it has stopped every consumer. False when no thread could be made.
    bool start(encoder_t &e, std::function<void()> on_end = {});
    // Stops the request queue, joins the thread and drops the display.
    void stop();
  };

  // One consumer's whole video on a running capture thread: registers its
  // own image event, cycles encode sessions until "shutdown", the capture's
  // end or a fatal failure, then stops its images and raises "shutdown".
  // `mail` is only needed by wavelet-codec streams (none on a shared
  // capture); `config` gets bitrate changes written back.
  void encode_cycle(capture_thread_ctx_t &capture, const encode_posts_t &posts, const safe::mail_t &mail, config_t &config, void *channel_data);

  // One encode session of a stream: 3 when no session could be made, 0
  // whenever it ended otherwise.
  // `demand` hears each time the loop is ready for the next image.
  int encode_run(int &frame_nr, const encode_posts_t &posts, const img_event_t &images, config_t &config, std::shared_ptr<platf::display_t> display, std::unique_ptr<platf::encode_device_t> device, safe::event_t<bool> &reinit_event, encoder_t &encoder, void *channel_data, std::chrono::steady_clock::time_point deadline, const std::function<bool()> &cancel, std::optional<hdr_info_raw_t> &last_hdr, encoder_demand_t *demand = nullptr);

  // Minimum-rate rule of the encode loop: the re-encode wait in ns and the
  // target in thousandths of a frame per second.
  struct min_fps_rule_t {
    double interval_ns;
    std::int64_t target_millihz;
  };

  min_fps_rule_t minimum_fps_rule(double minimum_fps_target, int framerate_millihz);

  // Even frame spacing: images within a quarter frame of the expected time
  // get exactly the expected time.
  class timestamp_pacer_t {
  public:
    explicit timestamp_pacer_t(std::chrono::nanoseconds frame_threshold): threshold_ {frame_threshold} {}

    std::chrono::steady_clock::time_point pace(std::chrono::steady_clock::time_point frame_timestamp);

  private:
    std::chrono::nanoseconds threshold_;
    std::optional<std::chrono::steady_clock::time_point> next_;
  };

  // The stream's colour for the wavelet codec, with its HDR description.
  colorspace_t log_encoder_colorspace(platf::display_t &display, const config_t &config, hdr_latch_t &latch, hdr_info_t &hdr_out);

  // The wavelet-codec loop of one capture pass: true when it stopped for a
  // capture reinit, false when the stream must end.
  bool encode_run_sablewave(int &frame_nr, const safe::mail_t &mail, const img_event_t &images, config_t &config, std::shared_ptr<platf::display_t> display, const colorspace_t &colour, safe::event_t<bool> &reinit_event, void *channel_data);

}  // namespace video
