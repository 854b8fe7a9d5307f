// Presentation-driven KMS capture: requests, reply checks, trace lines and
// the paced selection loop.
#include "platform/linux/capture/kms_presentation.h"

#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <linux/capability.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sstream>

#include "platform/linux/capture/kms_capture_client.h"
#include "platform/linux/scoped_capability.h"

namespace platf::kms {

  namespace {
    using namespace std::chrono_literals;

    constexpr std::int64_t stall_limit_ns = 4'999'999'999;

    const char *capability_text(int result) {
      return result == presentation_transport_t::not_permitted ? "is not permitted" : "could not be raised safely";
    }

    bool is_capability_result(int result) {
      return result == presentation_transport_t::not_permitted || result == presentation_transport_t::not_raised;
    }

    bool all_zero(const void *bytes, std::size_t size) {
      const auto *p = static_cast<const std::uint8_t *>(bytes);
      return std::all_of(p, p + size, [](std::uint8_t b) { return b == 0; });
    }

    steady_clock::time_point from_ns(std::int64_t ns) {
      return steady_clock::time_point {std::chrono::nanoseconds {ns}};
    }

    double to_ms(std::chrono::nanoseconds d) {
      return static_cast<double>(d.count()) / 1000000.0;
    }

    void close_received(presentation_frame_t &frame) {
      for (int i = 0; i < 4; ++i) {
        if (frame.fds[i] >= 0) {
          close(frame.fds[i]);
        }
        if (frame.aux_fds[i] >= 0) {
          close(frame.aux_fds[i]);
        }
        frame.fds[i] = -1;
        frame.aux_fds[i] = -1;
      }
    }

    // Runs one request on the card with CAP_SYS_ADMIN raised for the call.
    int privileged_ioctl(const ioctl_fn &call, int fd, unsigned long request, void *arg) {
      auto scope = scoped_capability_t::raise(CAP_SYS_ADMIN);
      if (scope.state != scoped_capability_t::raised) {
        return scope.state == scoped_capability_t::not_permitted ? presentation_transport_t::not_permitted : presentation_transport_t::not_raised;
      }
      return call(fd, request, arg) == 0 ? 0 : (errno ? errno : EIO);
    }

    class card_transport_t: public presentation_transport_t {
    public:
      card_transport_t(int fd, kms_capture::client_t *helper, ioctl_fn call):
          fd_ {fd},
          helper_ {helper},
          call_ {call ? std::move(call) : ioctl_fn {[](int f, unsigned long r, void *a) { return ::ioctl(f, r, a); }}} {}

      int wait(presentation_wait_t &record) override {
        if (!helper_) {
          return privileged_ioctl(call_, fd_, presentation_wait_request, &record);
        }
        kms_capture::request_t q;
        q.kind = kms_capture::wait_presentation;
        q.crtc_id = record.crtc_id;
        q.timeout_ms = record.timeout_ms;
        q.sequence = record.sequence;
        kms_capture::reply_bytes_t reply;
        std::vector<int> fds;
        if (const int error = ask(q, reply, fds)) {
          return error;
        }
        std::memcpy(&record, reply.data() + 168, sizeof(record));
        return 0;
      }

      int export_frame(presentation_frame_t &record) override {
        if (!helper_) {
          return privileged_ioctl(call_, fd_, presentation_frame_request, &record);
        }
        kms_capture::request_t q;
        q.kind = kms_capture::export_presented;
        q.crtc_id = record.crtc_id;
        kms_capture::reply_bytes_t reply;
        std::vector<int> fds;
        if (const int error = ask(q, reply, fds)) {
          return error;
        }
        std::memcpy(&record, reply.data() + 16, sizeof(record));
        // The reply carries descriptor indices; the client handed the
        // descriptors over in plane order, primaries first.
        std::size_t next = 0;
        for (int i = 0; i < 4; ++i) {
          record.fds[i] = record.fds[i] >= 0 && next < fds.size() ? fds[next++] : -1;
        }
        for (int i = 0; i < 4; ++i) {
          record.aux_fds[i] = record.aux_fds[i] >= 0 && next < fds.size() ? fds[next++] : -1;
        }
        for (; next < fds.size(); ++next) {
          close(fds[next]);
        }
        return 0;
      }

      int trace(presentation_trace_t &record) override {
        return privileged_ioctl(call_, fd_, presentation_trace_request, &record);
      }

    private:
      // One helper exchange: 0, or the errno it failed with.
      int ask(const kms_capture::request_t &q, kms_capture::reply_bytes_t &reply, std::vector<int> &fds) {
        return helper_->transact(kms_capture::encode(q), reply, fds) == 0 ? 0 : (errno ? errno : EIO);
      }

      int fd_;
      kms_capture::client_t *helper_;
      ioctl_fn call_;
    };

    class system_clock_t: public presentation_clock_t {
    public:
      steady_clock::time_point now() override { return steady_clock::now(); }

      void sleep_until(steady_clock::time_point when) override {
        const auto ns = to_ns(when);
        if (ns <= 0) {
          return;
        }
        timespec target {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        // steady_clock is CLOCK_MONOTONIC; an absolute sleep resumes after a signal.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR) {
        }
      }

      void pace_until(steady_clock::time_point when) override {
        if (when - steady_clock::now() > 250us) {
          sleep_until(when - 250us);
        }
        for (;;) {
          const auto left = when - steady_clock::now();
          if (left <= 0ns) {
            return;
          }
          if (left > 50us) {
            sched_yield();
          }
        }
      }
    };

    std::mutex sink_mutex;
    timing_trace_sink_t sink;  // guarded by sink_mutex when replaced
  }  // namespace

  std::int64_t to_ns(steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }

  std::unique_ptr<presentation_transport_t> make_presentation_transport(int card_fd, kms_capture::client_t *helper, ioctl_fn call) {
    return std::make_unique<card_transport_t>(card_fd, helper, std::move(call));
  }

  presentation_clock_t &system_presentation_clock() {
    static system_clock_t clock;
    return clock;
  }

  void set_timing_trace_sink(timing_trace_sink_t s) {
    std::lock_guard lock {sink_mutex};
    sink = std::move(s);
  }

  const timing_trace_sink_t &timing_trace_sink() {
    return sink;
  }

  presentation_t::presentation_t(std::uint32_t crtc, std::unique_ptr<presentation_transport_t> transport, presentation_clock_t &clock):
      crtc_id {crtc},
      transport_ {std::move(transport)},
      clock_ {clock} {}

  presentation_t::~presentation_t() {
    drop_latched();
  }

  void presentation_t::drop_latched() {
    close_received(latched);
    frame_latched = false;
  }

  void presentation_t::trace(const std::string &line) {
    if (sink.write_line) {
      sink.write_line(line);
    }
  }

  int presentation_t::wait_for_presentation(std::int64_t timeout_ms) {
    const std::uint64_t seen = last_seq;
    const bool bounded = timeout_ms > 0;
    const auto deadline = clock_.now() + std::chrono::milliseconds {bounded ? timeout_ms : 0};
    presentation_wait_t record;
    std::uint32_t sent_timeout = 0;
    int attempts = 0;
    for (;;) {
      if (bounded) {
        const auto now = clock_.now();
        if (now >= deadline) {
          return attempts == 0 ? 1 : wait_for_presentation(0);
        }
        sent_timeout = static_cast<std::uint32_t>(std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count(), 1000));
      }
      record = {};
      record.crtc_id = crtc_id;
      record.sequence = seen;
      record.timeout_ms = sent_timeout;
      const int result = transport_->wait(record);
      if (result == 0) {
        break;
      }
      if (is_capability_result(result)) {
        QM_LOG(error) << "Cannot wait for KMS presentation because CAP_SYS_ADMIN " << capability_text(result);
        events_active = false;
        return 2;
      }
      if (bounded && (result == EINTR || result == EAGAIN)) {
        if (attempts == 3) {
          clock_.sleep_until(deadline);
          return wait_for_presentation(0);
        }
        clock_.sleep_until(std::min(clock_.now() + std::chrono::milliseconds {1 << attempts}, deadline));
        ++attempts;
        continue;
      }
      if (bounded && result == EBUSY) {
        clock_.sleep_until(deadline);
        return wait_for_presentation(0);
      }
      events_active = false;
      return 2;
    }

    auto fail = [this] {
      events_active = false;
      return 2;
    };
    if (record.version != 1 || record.crtc_id != crtc_id || record.timeout_ms != sent_timeout || !all_zero(record.reserved, sizeof(record.reserved)) || record.flags > 7) {
      return fail();
    }
    const std::uint32_t status = record.flags & 3u;
    const bool now_pending = record.flags & 4u;
    auto note_pending = [&](steady_clock::time_point now) {
      pending = now_pending;
      if (!pending) {
        pending_since.reset();
      } else if (!pending_since) {
        pending_since = now;
      }
    };
    if (status == 1 && record.sequence > seen) {
      const auto now = clock_.now();
      const auto stamp = from_ns(record.timestamp_ns);
      if (record.timestamp_ns <= 0 || stamp > now || (last_validated && stamp < *last_validated)) {
        return fail();
      }
      std::ostringstream line;
      line << "kind=wait_response crtc=" << crtc_id << " requested_seq=" << seen << " seq=" << record.sequence << " missed=" << record.sequence - seen - 1
           << " raw_ns=" << record.timestamp_ns << " receipt_ns=" << to_ns(now) << " pending=" << (now_pending ? 1 : 0);
      trace(line.str());
      last_seq = record.sequence;
      latest_presentation = stamp;
      last_validated = stamp;
      if (trace_events_enabled) {
        drain_trace();
      }
      ++generation;
      fresh = true;
      note_pending(now);
      return 0;
    }
    if (status == 2 && record.sequence == seen) {
      const auto now = clock_.now();
      note_pending(now);
      if (bounded && now < deadline) {
        clock_.sleep_until(deadline);
      }
      return 1;
    }
    return fail();
  }

  void presentation_t::drain_trace() {
    for (;;) {
      presentation_trace_t record;
      record.crtc_id = crtc_id;
      record.after_seq = trace_after_seq;
      const int result = transport_->trace(record);
      if (result != 0) {
        const int error = result == presentation_transport_t::not_permitted ? EACCES : result == presentation_transport_t::not_raised ? EPERM : result;
        trace("kind=trace_error crtc=" + std::to_string(crtc_id) + " after_seq=" + std::to_string(trace_after_seq) + " errno=" + std::to_string(error));
        trace_events_enabled = false;
        return;
      }
      bool valid = record.version == 1 && record.crtc_id == crtc_id && record.after_seq == trace_after_seq && record.count <= 64 && record.flags <= 1 &&
                   all_zero(record.reserved, sizeof(record.reserved));
      std::uint64_t previous = trace_after_seq;
      for (std::uint32_t i = 0; valid && i < record.count; ++i) {
        const auto &event = record.events[i];
        valid = event.sequence > previous && event.sequence <= record.newest_seq && event.raw_ns != 0;
        previous = event.sequence;
      }
      if (!valid) {
        trace("kind=trace_error crtc=" + std::to_string(crtc_id) + " after_seq=" + std::to_string(trace_after_seq) + " error=invalid_response");
        trace_events_enabled = false;
        return;
      }
      const auto receipt = to_ns(clock_.now());
      if (record.flags & 1u) {
        std::ostringstream line;
        line << "kind=trace_overflow crtc=" << crtc_id << " after_seq=" << record.after_seq << " first_seq=" << (record.count ? record.events[0].sequence : 0)
             << " newest_seq=" << record.newest_seq << " receipt_ns=" << receipt;
        trace(line.str());
      }
      for (std::uint32_t i = 0; i < record.count; ++i) {
        std::ostringstream line;
        line << "kind=drm_event crtc=" << crtc_id << " seq=" << record.events[i].sequence << " raw_ns=" << record.events[i].raw_ns << " receipt_ns=" << receipt;
        trace(line.str());
        trace_after_seq = record.events[i].sequence;
      }
      if (record.count == 0 || trace_after_seq >= record.newest_seq) {
        return;
      }
    }
  }

  int presentation_t::export_presentation_frame() {
    presentation_frame_t record;
    record.crtc_id = crtc_id;
    // The request carries zeros beyond its version and CRTC.
    for (int i = 0; i < 4; ++i) {
      record.fds[i] = 0;
      record.aux_fds[i] = 0;
    }
    const int result = transport_->export_frame(record);
    if (is_capability_result(result)) {
      QM_LOG(error) << "Cannot export a KMS presentation frame because CAP_SYS_ADMIN " << capability_text(result);
      return 2;
    }
    if (result != 0) {
      QM_LOG(error) << "Failed to export Quillmere DRM presentation frame: " << std::strerror(result);
      return 2;
    }
    auto reject = [&record](const char *message) {
      QM_LOG(error) << message;
      close_received(record);
      return 2;
    };
    if (record.version != 1 || record.crtc_id != crtc_id || record.zero != 0 || !all_zero(record.reserved, sizeof(record.reserved))) {
      return reject("Quillmere DRM returned an invalid frame ABI response.");
    }
    if (record.kind == 2) {
      bool clean = !record.width && !record.height && !record.fourcc && !record.modifier && !record.plane_count;
      for (int i = 0; i < 4; ++i) {
        clean = clean && record.fds[i] == -1 && record.aux_fds[i] == -1 && !record.pitches[i] && !record.offsets[i];
      }
      if (!clean) {
        return reject("Quillmere DRM returned a malformed empty frame.");
      }
      drop_latched();
      return 1;
    }
    if (record.kind != 1 || !record.sequence || !record.width || !record.height || !record.fourcc || record.plane_count < 1 || record.plane_count > 4) {
      return reject("Quillmere DRM returned a malformed presentation frame.");
    }
    for (std::uint32_t i = 0; i < 4; ++i) {
      const bool ok = i < record.plane_count ? record.fds[i] >= 0 && record.aux_fds[i] >= -1
                                             : record.fds[i] == -1 && record.aux_fds[i] == -1 && !record.pitches[i] && !record.offsets[i];
      if (!ok) {
        return reject("Quillmere DRM returned an invalid DMA-BUF plane descriptor.");
      }
    }
    const auto stamp = from_ns(record.timestamp_ns);
    if (record.timestamp_ns <= 0 || stamp > clock_.now() || (last_validated && stamp < *last_validated)) {
      return reject("Quillmere DRM returned an invalid frame presentation timestamp.");
    }
    last_seq = record.sequence;
    latest_presentation = stamp;
    last_validated = stamp;
    drop_latched();
    latched = record;
    latched_time = stamp;
    frame_latched = true;
    return 0;
  }

  int presentation_t::start(std::int64_t interval_ns) {
    if (wait_for_presentation(0) == 2) {
      return 1;
    }
    if (export_presentation_frame() == 2) {
      return 2;
    }
    events_active = true;
    ++generation;
    fresh = true;
    selection_armed = true;
    trace_after_seq = last_seq;
    trace_events_enabled = true;
    target_interval_ns = interval_ns;
    credit_initialised = false;
    stored_credit_ns = 0;
    last_source_presentation.reset();
    last_delivery.reset();
    last_selected_seq.reset();
    return 0;
  }

  void presentation_t::request_wakeup() {
    if (!events_active) {
      return;
    }
    ++generation;
    fresh = true;
    if (!selection_armed) {
      latest_presentation.reset();
      selection_armed = true;
    }
  }

  bool presentation_t::stalled() {
    return pending && pending_since && to_ns(clock_.now()) - to_ns(*pending_since) > stall_limit_ns;
  }

  std::optional<capture_status_e> presentation_t::capture_presented_frame(const image_push_cb_t &push, const image_pull_cb_t &pull, bool cursor, const snapshot_fn &snapshot) {
    for (;;) {
      if (!events_active) {
        return std::nullopt;
      }
      if (!selection_armed) {
        if (wait_for_presentation(16) == 2 || stalled()) {
          return std::nullopt;
        }
        if (fresh) {
          selection_armed = true;
          continue;
        }
        if (!push(nullptr, false)) {
          return capture_status_e::ok;
        }
        continue;
      }

      // Decision: when may the next frame go out?
      const auto decision = clock_.now();
      const std::int64_t decision_ns = to_ns(decision);
      const std::int64_t d = target_interval_ns;
      const std::int64_t stored_before = stored_credit_ns;
      const auto credit_time_before = credit_timestamp;
      const bool credit_before = credit_initialised;
      std::int64_t available_before = 0;
      std::int64_t deadline_ns = decision_ns;
      bool waited = false;
      if (credit_initialised && d > 0) {
        available_before = std::min(stored_credit_ns + std::max<std::int64_t>(0, decision_ns - to_ns(credit_timestamp)), 2 * d);
        if (available_before < d) {
          deadline_ns = decision_ns + (d - available_before);
          waited = true;
        }
      }
      const std::uint64_t decision_seq = last_seq;
      const auto deadline = from_ns(deadline_ns);
      if (clock_.now() < deadline) {
        clock_.pace_until(deadline);
        if (sleep_overshoot_stats.enabled()) {
          sleep_overshoot_stats.collect_and_log(to_ms(clock_.now() - deadline));
        }
      }

      if (wait_for_presentation(0) == 2 || stalled()) {
        return std::nullopt;
      }
      const int exported = export_presentation_frame();
      if (exported == 1) {
        return capture_status_e::reinit;
      }
      if (exported == 2) {
        return std::nullopt;
      }
      const std::uint64_t selected_seq = last_seq;
      const auto raw = latest_presentation;
      const std::uint64_t latch_generation = generation;

      std::shared_ptr<img_t> img;
      const auto status = snapshot(pull, img, 1000ms, cursor);
      if (status == capture_status_e::reinit || status == capture_status_e::interrupted || status == capture_status_e::error) {
        return status;
      }
      if (wait_for_presentation(0) == 2) {
        img.reset();
        return push(nullptr, false) ? std::nullopt : std::optional {capture_status_e::ok};
      }
      if (stalled()) {
        return std::nullopt;
      }
      if (status == capture_status_e::timeout) {
        if (!push(std::move(img), false)) {
          return capture_status_e::ok;
        }
        continue;
      }
      if (status != capture_status_e::ok) {
        QM_LOG(error) << "Unrecognized capture status [" << static_cast<int>(status) << ']';
        return status;
      }
      if (!img) {
        QM_LOG(error) << (raw ? "KMS capture is missing its actual delivery timestamp." : "Quillmere DRM presentation is missing its validated timestamp.");
        return std::nullopt;
      }
      if (!raw) {
        QM_LOG(error) << "Quillmere DRM presentation is missing its validated timestamp.";
        return std::nullopt;
      }
      if (last_source_presentation) {
        source_interval_stats.collect_and_log(to_ms(*raw - *last_source_presentation));
      }
      last_source_presentation = raw;
      if (!img->capture_timestamp) {
        QM_LOG(error) << "KMS snapshot is missing its host capture timestamp.";
        return std::nullopt;
      }
      const auto delivery = clock_.now();
      const std::int64_t delivery_ns = to_ns(delivery);
      if (last_delivery) {
        delivery_interval_stats.collect_and_log(to_ms(delivery - *last_delivery));
      }
      last_delivery = delivery;
      latency_stats.collect_and_log(to_ms(delivery - *raw));
      img->frame_timestamp = raw;
      img->delivery_timestamp = delivery;

      std::int64_t stored_after = 0;
      std::int64_t available_after = 0;
      if (d <= 0) {
        stored_credit_ns = 0;
        credit_initialised = false;
      } else {
        if (!credit_initialised) {
          credit_initialised = true;
          stored_credit_ns = d;
        } else {
          const std::int64_t elapsed = std::max<std::int64_t>(0, delivery_ns - to_ns(credit_timestamp));
          stored_credit_ns = elapsed >= 2 * d ? 0 : std::max<std::int64_t>(0, std::min(stored_credit_ns + elapsed, 2 * d) - d);
        }
        credit_timestamp = delivery;
        stored_after = stored_credit_ns;
        available_after = std::min(stored_credit_ns + std::max<std::int64_t>(0, delivery_ns - to_ns(credit_timestamp)), 2 * d);
      }

      const std::uint64_t coalesced = last_selected_seq && *last_selected_seq < selected_seq ? selected_seq - *last_selected_seq - 1 : 0;
      const bool stall_reset = credit_before && to_ns(credit_time_before) <= delivery_ns && delivery_ns - to_ns(credit_time_before) >= 2 * d;

      std::ostringstream line;
      line << "kind=selection crtc=" << crtc_id << " decision_seq=" << decision_seq << " selected_seq=" << selected_seq << " coalesced=" << coalesced
           << " raw_ns=" << to_ns(*raw) << " decision_ns=" << decision_ns << " target_interval_ns=" << d << " stored_credit_before_ns=" << stored_before
           << " available_credit_before_ns=" << available_before << " deadline_ns=" << deadline_ns << " delivery_ns=" << delivery_ns
           << " delivery_lateness_ns=" << delivery_ns - deadline_ns << " stored_credit_after_ns=" << stored_after << " available_credit_after_ns=" << available_after
           << " waited=" << (waited ? 1 : 0) << " stall_reset=" << (stall_reset ? 1 : 0) << " latch_generation=" << latch_generation;
      trace(line.str());
      last_selected_seq = selected_seq;

      if (generation == latch_generation) {
        fresh = false;
        selection_armed = false;
        latest_presentation.reset();
      } else {
        selection_armed = fresh;
        if (!selection_armed) {
          latest_presentation.reset();
        }
      }
      if (!push(std::move(img), true)) {
        return capture_status_e::ok;
      }
    }
  }

}  // namespace platf::kms
