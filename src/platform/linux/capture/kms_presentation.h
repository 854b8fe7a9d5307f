// Presentation-driven KMS capture for the host's own virtual DRM driver
// (kestrabel_drm): the driver's three private requests (wait for a page
// flip, export the flipped framebuffer, read recent flip events), how every
// reply is checked, the latched frame, the timing trace, and the paced
// selection loop that turns presentations into delivered frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/logging.h"
#include "platform/linux/capture/display.h"

namespace platf::kms_capture {
  class client_t;
}

namespace platf::kms {

  using steady_clock = std::chrono::steady_clock;

  // The driver's records (little-endian, as the driver lays them out).
  struct presentation_wait_t {
    std::uint32_t version = 1;
    std::uint32_t crtc_id = 0;
    std::uint64_t sequence = 0;  // in: last seen; out: the driver's current one
    std::int64_t timestamp_ns = 0;
    std::uint32_t timeout_ms = 0;
    std::uint32_t flags = 0;  // bits 0-1 status (1 newer, 2 none newer), bit 2 pending
    std::uint8_t reserved[16] {};
  };

  static_assert(sizeof(presentation_wait_t) == 48);

  struct presentation_frame_t {
    std::uint32_t version = 1;
    std::uint32_t crtc_id = 0;
    std::uint64_t sequence = 0;
    std::int64_t timestamp_ns = 0;
    std::uint32_t kind = 0;  // 1 frame, 2 empty
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fourcc = 0;
    std::uint64_t modifier = 0;
    std::uint32_t plane_count = 0;
    std::int32_t fds[4] {-1, -1, -1, -1};
    std::uint32_t pitches[4] {};
    std::uint32_t offsets[4] {};
    std::int32_t aux_fds[4] {-1, -1, -1, -1};
    std::uint32_t zero = 0;
    std::uint64_t reserved[4] {};
  };

  static_assert(sizeof(presentation_frame_t) == 152);

  struct presentation_event_t {
    std::uint64_t sequence = 0;
    std::uint64_t raw_ns = 0;
  };

  struct presentation_trace_t {
    std::uint32_t version = 1;
    std::uint32_t crtc_id = 0;
    std::uint64_t after_seq = 0;
    std::uint64_t newest_seq = 0;
    std::uint32_t count = 0;
    std::uint32_t flags = 0;  // bit 0: events were lost
    presentation_event_t events[64] {};
    std::uint8_t reserved[32] {};
  };

  static_assert(sizeof(presentation_trace_t) == 1088);

  constexpr unsigned long presentation_wait_request = 0xc0306440;
  constexpr unsigned long presentation_frame_request = 0xc0986441;
  constexpr unsigned long presentation_trace_request = 0xc4406442;

  // How the three requests reach the driver. Each returns 0 with the reply in
  // the record, an errno value, or one of the two capability results below.
  class presentation_transport_t {
  public:
    static constexpr int not_permitted = -1;  // CAP_SYS_ADMIN is not in the permitted set
    static constexpr int not_raised = -2;  // permitted, but could not be raised safely

    virtual ~presentation_transport_t() = default;
    virtual int wait(presentation_wait_t &record) = 0;
    // Owns the descriptors in the record on success.
    virtual int export_frame(presentation_frame_t &record) = 0;
    virtual int trace(presentation_trace_t &record) = 0;
  };

  using ioctl_fn = std::function<int(int fd, unsigned long request, void *arg)>;

  // Requests on the card descriptor with CAP_SYS_ADMIN raised for each call;
  // with a helper, waits and exports go through it and only the event trace
  // is read on the card.
  std::unique_ptr<presentation_transport_t> make_presentation_transport(int card_fd, kms_capture::client_t *helper, ioctl_fn ioctl = {});

  // The loop's time source and sleeps.
  class presentation_clock_t {
  public:
    virtual ~presentation_clock_t() = default;
    virtual steady_clock::time_point now() = 0;
    // Sleeps until the time (resumed after signals).
    virtual void sleep_until(steady_clock::time_point when) = 0;
    // Sleeps coarsely to 250 µs before the time, then spins to it, yielding
    // while more than 50 µs remain.
    virtual void pace_until(steady_clock::time_point when) = 0;
  };

  presentation_clock_t &system_presentation_clock();

  // Where the "kind=..." timing lines go (the always-on DRM timing trace,
  // installed by the streaming layer); lines are dropped while none is set.
  struct timing_trace_sink_t {
    std::function<bool()> open;  // true when the trace file is open
    std::function<void(std::string_view)> write_line;
  };

  void set_timing_trace_sink(timing_trace_sink_t sink);
  const timing_trace_sink_t &timing_trace_sink();

  // The snapshot the selection takes of the latched frame.
  using snapshot_fn = std::function<capture_status_e(const image_pull_cb_t &pull, std::shared_ptr<img_t> &img, std::chrono::milliseconds timeout, bool cursor)>;

  // Presentation state of one KMS display of the own driver.
  class presentation_t {
  public:
    presentation_t(std::uint32_t crtc_id, std::unique_ptr<presentation_transport_t> transport, presentation_clock_t &clock = system_presentation_clock());
    presentation_t(const presentation_t &) = delete;
    presentation_t &operator=(const presentation_t &) = delete;
    ~presentation_t();

    // 0: a newer presentation was seen; 1: none within the timeout; 2: the
    // driver failed (events are now inactive).
    int wait_for_presentation(std::int64_t timeout_ms);

    // 0: a frame is latched; 1: the driver has nothing to export; 2: failed.
    int export_presentation_frame();

    // Writes the driver's recent events to the timing trace.
    void drain_trace();

    // The start-up probe: a zero wait, then one export. 0 when event-driven
    // capture is now on; 1 when the wait failed, 2 when the export did.
    int start(std::int64_t target_interval_ns);

    // The capture loop while events are active; empty when they ended.
    std::optional<capture_status_e> capture_presented_frame(const image_push_cb_t &push, const image_pull_cb_t &pull, bool cursor, const snapshot_fn &snapshot);

    // A consumer that just joined wants a frame without a new presentation.
    void request_wakeup();

    // Drops the latched frame, closing its descriptors.
    void drop_latched();

    std::uint32_t crtc_id;
    bool events_active = false;
    std::uint64_t last_seq = 0;
    std::optional<steady_clock::time_point> latest_presentation;
    std::optional<steady_clock::time_point> last_validated;
    std::uint64_t generation = 0;
    bool fresh = false;
    bool selection_armed = false;
    bool pending = false;
    std::optional<steady_clock::time_point> pending_since;
    bool trace_events_enabled = false;
    std::uint64_t trace_after_seq = 0;

    // The exported frame until the frame query takes it (owns the descriptors).
    presentation_frame_t latched {};
    steady_clock::time_point latched_time;
    bool frame_latched = false;

    // Pacing.
    std::int64_t target_interval_ns = 0;
    std::int64_t stored_credit_ns = 0;
    steady_clock::time_point credit_timestamp;
    bool credit_initialised = false;
    std::optional<steady_clock::time_point> last_source_presentation;
    std::optional<steady_clock::time_point> last_delivery;
    std::optional<std::uint64_t> last_selected_seq;

    logging::min_max_avg_periodic_logger<double> sleep_overshoot_stats {"Frame capture sleep overshoot", "ms", 20};
    logging::min_max_avg_periodic_logger<double> source_interval_stats {"Quillmere DRM source presentation interval", "ms", 20};
    logging::min_max_avg_periodic_logger<double> delivery_interval_stats {"Quillmere DRM capture delivery interval", "ms", 20};
    logging::min_max_avg_periodic_logger<double> latency_stats {"Quillmere DRM presentation-to-capture latency", "ms", 20};

  private:
    int wait_once(std::int64_t timeout_ms, std::int64_t remaining_ms, steady_clock::time_point deadline, bool has_deadline);
    bool stalled();
    void trace(const std::string &line);

    std::unique_ptr<presentation_transport_t> transport_;
    presentation_clock_t &clock_;
  };

  std::int64_t to_ns(steady_clock::time_point t);

}  // namespace platf::kms
