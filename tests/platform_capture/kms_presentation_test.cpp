// Presentation-driven KMS capture: the waiter's retries and reply checks,
// the export's checks (every rejected descriptor closed), the event trace
// drain, the paced selection on a clock of the test's own, and the whole
// capture path of a KMS display fed by the capture helper stand-in playing
// a 120 Hz virtual driver.
#include "platform/linux/capture/kms_presentation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <sstream>

#include "foundation/log_capture.h"
#include "platform/linux/capture/kms.h"
#include "platform/linux/capture/kms_capture_client.h"
#include "platform/linux/capture/kms_display.h"
#include "support/capability_state.h"
#include "support/kms_trace_lines.h"

namespace {

  using namespace platf::kms;
  using namespace std::chrono_literals;
  using platf::capture_status_e;
  using tp = steady_clock::time_point;

  constexpr std::uint32_t crtc = 7;
  constexpr std::int64_t ms = 1'000'000;

  // Time moves only when the code under test sleeps (or the fake driver
  // blocks).
  struct fake_clock_t: presentation_clock_t {
    tp t {std::chrono::seconds {1000}};
    std::vector<tp> sleeps;

    tp now() override { return t; }

    void sleep_until(tp when) override {
      sleeps.push_back(when);
      t = std::max(t, when);
    }

    void pace_until(tp when) override { sleep_until(when); }

    std::int64_t ns() const { return to_ns(t); }
  };

  using wait_step = std::function<int(presentation_wait_t &)>;
  using export_step = std::function<int(presentation_frame_t &)>;
  using trace_step = std::function<int(presentation_trace_t &)>;

  // Answers each request with the next scripted step; an exhausted script
  // fails with ENODEV.
  struct scripted_t: presentation_transport_t {
    std::deque<wait_step> waits;
    std::deque<export_step> exports;
    std::deque<trace_step> traces;
    std::vector<presentation_wait_t> wait_requests;
    std::vector<presentation_trace_t> trace_requests;

    int wait(presentation_wait_t &r) override {
      wait_requests.push_back(r);
      return next(waits, r);
    }

    int export_frame(presentation_frame_t &r) override { return next(exports, r); }

    int trace(presentation_trace_t &r) override {
      trace_requests.push_back(r);
      return next(traces, r);
    }

    template<class Q, class R>
    int next(Q &q, R &r) {
      if (q.empty()) {
        return ENODEV;
      }
      auto step = std::move(q.front());
      q.pop_front();
      return step(r);
    }
  };

  wait_step newer(std::uint64_t seq, std::int64_t stamp_ns, bool pending = false) {
    return [=](presentation_wait_t &r) {
      r.sequence = seq;
      r.timestamp_ns = stamp_ns;
      r.flags = 1u | (pending ? 4u : 0u);
      return 0;
    };
  }

  wait_step none(bool pending = false) {
    return [=](presentation_wait_t &r) {
      r.flags = 2u | (pending ? 4u : 0u);
      return 0;
    };
  }

  wait_step fails(int error) {
    return [=](presentation_wait_t &) { return error; };
  }

  bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
  }

  // Collects the timing trace lines for one test.
  using trace_lines_t = test_support::kms_trace_lines_t;

  struct rig_t {
    fake_clock_t clock;
    scripted_t *driver = nullptr;
    std::unique_ptr<presentation_t> p;

    rig_t() {
      auto owned = std::make_unique<scripted_t>();
      driver = owned.get();
      p = std::make_unique<presentation_t>(crtc, std::move(owned), clock);
    }
  };

  TEST(kms_presentation_wait, retries_and_replies_table) {
    struct case_t {
      const char *what;
      std::int64_t timeout_ms;
      std::function<std::vector<wait_step>(std::int64_t now)> script;
      int result;
      std::vector<std::int64_t> sleeps_ms;  // after the start
      std::vector<std::uint32_t> sent_timeouts;
      bool active_after;
    };
    const case_t cases[] {
      {"EINTR four times: 1, 2, 4 ms back-offs, then the deadline and a zero wait", 20,
       [](std::int64_t) { return std::vector<wait_step> {fails(EINTR), fails(EINTR), fails(EAGAIN), fails(EINTR), none()}; }, 1, {1, 3, 7, 20},
       {20, 19, 17, 13, 0}, true},
      {"EBUSY sleeps to the deadline, then asks once without waiting", 20,
       [](std::int64_t now) { return std::vector<wait_step> {fails(EBUSY), newer(4, now)}; }, 0, {20}, {20, 0}, true},
      {"an unchanged sequence sleeps out the timeout", 16, [](std::int64_t) { return std::vector<wait_step> {none()}; }, 1, {16}, {16}, true},
      {"a zero timeout makes one request", 0, [](std::int64_t) { return std::vector<wait_step> {none()}; }, 1, {}, {0}, true},
      {"EINTR on a zero timeout is a failure", 0, [](std::int64_t) { return std::vector<wait_step> {fails(EINTR)}; }, 2, {}, {0}, false},
      {"another errno ends events", 16, [](std::int64_t) { return std::vector<wait_step> {fails(ENODEV)}; }, 2, {}, {16}, false},
      {"a presentation in the future", 16, [](std::int64_t now) { return std::vector<wait_step> {newer(1, now + 2 * ms)}; }, 2, {}, {16}, false},
      {"a zero timestamp", 16, [](std::int64_t) { return std::vector<wait_step> {newer(1, 0)}; }, 2, {}, {16}, false},
      {"status 1 without a newer sequence", 16, [](std::int64_t now) { return std::vector<wait_step> {newer(0, now)}; }, 2, {}, {16}, false},
      {"status 2 with a newer sequence", 16,
       [](std::int64_t) {
         return std::vector<wait_step> {[](presentation_wait_t &r) {
           r.sequence = 9;
           r.flags = 2;
           return 0;
         }};
       },
       2, {}, {16}, false},
      {"flags above 7", 16,
       [](std::int64_t now) {
         return std::vector<wait_step> {[now](presentation_wait_t &r) {
           newer(1, now)(r);
           r.flags = 9;
           return 0;
         }};
       },
       2, {}, {16}, false},
      {"the CRTC not echoed", 16,
       [](std::int64_t now) {
         return std::vector<wait_step> {[now](presentation_wait_t &r) {
           newer(1, now)(r);
           r.crtc_id = crtc + 1;
           return 0;
         }};
       },
       2, {}, {16}, false},
      {"the timeout not echoed", 16,
       [](std::int64_t now) {
         return std::vector<wait_step> {[now](presentation_wait_t &r) {
           newer(1, now)(r);
           r.timeout_ms = 5;
           return 0;
         }};
       },
       2, {}, {16}, false},
      {"reserved bytes set", 16,
       [](std::int64_t now) {
         return std::vector<wait_step> {[now](presentation_wait_t &r) {
           newer(1, now)(r);
           r.reserved[15] = 1;
           return 0;
         }};
       },
       2, {}, {16}, false},
    };
    for (const auto &c : cases) {
      rig_t rig;
      rig.p->events_active = true;
      const auto start = rig.clock.ns();
      for (auto &step : c.script(start - ms)) {
        rig.driver->waits.push_back(std::move(step));
      }
      EXPECT_EQ(rig.p->wait_for_presentation(c.timeout_ms), c.result) << c.what;
      std::vector<std::int64_t> slept;
      for (auto s : rig.clock.sleeps) {
        slept.push_back((to_ns(s) - start) / ms);
      }
      EXPECT_EQ(slept, c.sleeps_ms) << c.what;
      std::vector<std::uint32_t> sent;
      for (const auto &r : rig.driver->wait_requests) {
        sent.push_back(r.timeout_ms);
        EXPECT_EQ(r.crtc_id, crtc) << c.what;
      }
      EXPECT_EQ(sent, c.sent_timeouts) << c.what;
      EXPECT_EQ(rig.p->events_active, c.active_after) << c.what;
    }
  }

  TEST(kms_presentation_wait, timestamps_never_go_backwards_and_are_traced) {
    trace_lines_t trace;
    rig_t rig;
    rig.p->events_active = true;
    const auto now = rig.clock.ns();
    rig.driver->waits = {newer(3, now - 10 * ms, true), none(true), newer(4, now - 20 * ms)};
    EXPECT_EQ(rig.p->wait_for_presentation(0), 0);
    EXPECT_EQ(rig.p->last_seq, 3u);
    EXPECT_TRUE(rig.p->fresh);
    EXPECT_TRUE(rig.p->pending);
    EXPECT_EQ(rig.p->pending_since, rig.clock.t);
    ASSERT_EQ(trace.lines.size(), 1u);
    EXPECT_EQ(trace.lines[0], "kind=wait_response crtc=7 requested_seq=0 seq=3 missed=2 raw_ns=" + std::to_string(now - 10 * ms) +
                                  " receipt_ns=" + std::to_string(now) + " pending=1");
    // The next request carries the sequence seen; pending stays noted from its first sighting.
    rig.clock.t += 5ms;
    EXPECT_EQ(rig.p->wait_for_presentation(0), 1);
    EXPECT_EQ(rig.driver->wait_requests.back().sequence, 3u);
    EXPECT_EQ(to_ns(*rig.p->pending_since), now);
    // Sequence 4 stamped before sequence 3: refused, events end.
    EXPECT_EQ(rig.p->wait_for_presentation(0), 2);
    EXPECT_FALSE(rig.p->events_active);
    EXPECT_EQ(rig.p->last_seq, 3u);
  }

  TEST(kms_presentation_wait, capability_refusal_is_reported) {
    test_support::log_capture_t log {2, "kmswait"};
    rig_t rig;
    rig.p->events_active = true;
    rig.driver->waits = {fails(presentation_transport_t::not_permitted)};
    EXPECT_EQ(rig.p->wait_for_presentation(16), 2);
    EXPECT_FALSE(rig.p->events_active);
    EXPECT_EQ(log.lines(), std::vector<std::string> {"Error: Cannot wait for KMS presentation because CAP_SYS_ADMIN is not permitted"});
  }

  // A frame as a well-behaved driver exports it, one plane on `fd`.
  export_step frame(std::uint64_t seq, std::int64_t stamp, int fd) {
    return [=](presentation_frame_t &r) {
      r.sequence = seq;
      r.timestamp_ns = stamp;
      r.kind = 1;
      r.width = 64;
      r.height = 32;
      r.fourcc = 0x34325258;
      r.modifier = 0;
      r.plane_count = 1;
      r.fds[0] = fd;
      r.pitches[0] = 256;
      for (int i = 1; i < 4; ++i) {
        r.fds[i] = -1;
      }
      for (int i = 0; i < 4; ++i) {
        r.aux_fds[i] = -1;
      }
      return 0;
    };
  }

  TEST(kms_presentation_export, replies_table) {
    struct case_t {
      const char *what;
      int descriptors;  // eventfds handed to the step
      std::function<export_step(std::int64_t now, const std::vector<int> &fds)> step;
      int result;
      const char *error;  // the one error line, or null
      bool kept;  // the descriptors stay open (latched)
    };
    const case_t cases[] {
      {"a frame is latched", 1, [](std::int64_t now, const std::vector<int> &fds) { return frame(5, now - ms, fds[0]); }, 0, nullptr, true},
      {"an empty reply", 0,
       [](std::int64_t, const std::vector<int> &) {
         return [](presentation_frame_t &r) {
           r.kind = 2;
           for (int i = 0; i < 4; ++i) {
             r.fds[i] = r.aux_fds[i] = -1;
           }
           return 0;
         };
       },
       1, nullptr, false},
      {"an empty reply with a stray descriptor", 1,
       [](std::int64_t, const std::vector<int> &fds) {
         return [fd = fds[0]](presentation_frame_t &r) {
           r.kind = 2;
           for (int i = 0; i < 4; ++i) {
             r.fds[i] = r.aux_fds[i] = -1;
           }
           r.aux_fds[2] = fd;
           return 0;
         };
       },
       2, "Error: Quillmere DRM returned a malformed empty frame.", false},
      {"a third plane's descriptor beyond two planes", 3,
       [](std::int64_t now, const std::vector<int> &fds) {
         return [now, fds](presentation_frame_t &r) {
           frame(5, now - ms, fds[0])(r);
           r.plane_count = 2;
           r.fds[1] = fds[1];
           r.fds[2] = fds[2];
           return 0;
         };
       },
       2, "Error: Quillmere DRM returned an invalid DMA-BUF plane descriptor.", false},
      {"a presentation in the future", 1, [](std::int64_t now, const std::vector<int> &fds) { return frame(5, now + ms, fds[0]); }, 2,
       "Error: Quillmere DRM returned an invalid frame presentation timestamp.", false},
      {"a reply of another version", 1,
       [](std::int64_t now, const std::vector<int> &fds) {
         return [now, fd = fds[0]](presentation_frame_t &r) {
           frame(5, now, fd)(r);
           r.version = 2;
           return 0;
         };
       },
       2, "Error: Quillmere DRM returned an invalid frame ABI response.", false},
      {"a frame without a sequence", 1, [](std::int64_t now, const std::vector<int> &fds) { return frame(0, now, fds[0]); }, 2,
       "Error: Quillmere DRM returned a malformed presentation frame.", false},
      {"a failed request", 0, [](std::int64_t, const std::vector<int> &) { return [](presentation_frame_t &) { return EIO; }; }, 2,
       "Error: Failed to export Quillmere DRM presentation frame: Input/output error", false},
      {"no capability", 0,
       [](std::int64_t, const std::vector<int> &) { return [](presentation_frame_t &) { return presentation_transport_t::not_raised; }; }, 2,
       "Error: Cannot export a KMS presentation frame because CAP_SYS_ADMIN could not be raised safely", false},
    };
    for (const auto &c : cases) {
      test_support::log_capture_t log {2, "kmsexport"};
      rig_t rig;
      // A frame latched before: replaced by a new one, dropped by an empty reply.
      const int earlier = eventfd(0, EFD_CLOEXEC);
      rig.driver->exports.push_back(frame(4, rig.clock.ns() - 2 * ms, earlier));
      ASSERT_EQ(rig.p->export_presentation_frame(), 0);
      std::vector<int> fds;
      for (int i = 0; i < c.descriptors; ++i) {
        fds.push_back(eventfd(0, EFD_CLOEXEC));
      }
      rig.driver->exports.push_back(c.step(rig.clock.ns(), fds));
      EXPECT_EQ(rig.p->export_presentation_frame(), c.result) << c.what;
      for (int fd : fds) {
        EXPECT_EQ(is_open(fd), c.kept) << c.what;
      }
      if (c.result == 0) {
        EXPECT_FALSE(is_open(earlier)) << c.what;
        EXPECT_EQ(rig.p->latched.fds[0], fds[0]);
        EXPECT_EQ(rig.p->last_seq, 5u);
      } else {
        EXPECT_EQ(rig.p->frame_latched, c.result == 2) << c.what;
        EXPECT_EQ(is_open(earlier), c.result == 2) << c.what;
      }
      const auto lines = log.lines();
      EXPECT_EQ(lines, c.error ? std::vector<std::string> {c.error} : std::vector<std::string> {}) << c.what;
      rig.p.reset();
      for (int fd : fds) {
        EXPECT_FALSE(is_open(fd)) << c.what << ": the display's end closes the latched frame";
      }
    }
  }

  trace_step events(std::uint64_t after, std::uint64_t first, std::uint32_t count, std::uint64_t newest, std::uint32_t flags = 0) {
    return [=](presentation_trace_t &r) {
      EXPECT_EQ(r.after_seq, after);
      r.count = count;
      r.newest_seq = newest;
      r.flags = flags;
      for (std::uint32_t i = 0; i < count; ++i) {
        r.events[i] = {first + i, 1000 + first + i};
      }
      return 0;
    };
  }

  TEST(kms_presentation_trace, drain_table) {
    struct case_t {
      const char *what;
      std::vector<trace_step> steps;
      std::size_t requests;
      std::size_t event_lines;
      std::vector<std::string> other_lines;
      bool enabled_after;
      std::uint64_t after_seq;
    };
    const case_t cases[] {
      {"64 events short of the newest: asked again at once", {events(10, 11, 64, 80), events(74, 75, 6, 80)}, 2, 70, {}, true, 80},
      {"lost events are reported", {events(10, 15, 2, 16, 1)}, 1, 2, {"kind=trace_overflow crtc=7 after_seq=10 first_seq=15 newest_seq=16 receipt_ns="}, true, 16},
      {"no permission: errno 13 once, then off", {[](presentation_trace_t &) { return presentation_transport_t::not_permitted; }}, 1, 0,
       {"kind=trace_error crtc=7 after_seq=10 errno=13"}, false, 10},
      {"a refused raise reads as EPERM", {[](presentation_trace_t &) { return presentation_transport_t::not_raised; }}, 1, 0,
       {"kind=trace_error crtc=7 after_seq=10 errno=1"}, false, 10},
      {"an ioctl error", {[](presentation_trace_t &) { return ENOTTY; }}, 1, 0, {"kind=trace_error crtc=7 after_seq=10 errno=25"}, false, 10},
      {"events out of order", {[](presentation_trace_t &r) {
         events(10, 11, 3, 20)(r);
         r.events[2].sequence = 12;
         return 0;
       }},
       1, 0, {"kind=trace_error crtc=7 after_seq=10 error=invalid_response"}, false, 10},
      {"an event past the newest", {events(10, 11, 3, 12)}, 1, 0, {"kind=trace_error crtc=7 after_seq=10 error=invalid_response"}, false, 10},
      {"more than 64 events", {events(10, 11, 65, 100)}, 1, 0, {"kind=trace_error crtc=7 after_seq=10 error=invalid_response"}, false, 10},
    };
    for (const auto &c : cases) {
      trace_lines_t trace;
      rig_t rig;
      rig.p->events_active = true;
      rig.p->trace_events_enabled = true;
      rig.p->trace_after_seq = 10;
      for (const auto &s : c.steps) {
        rig.driver->traces.push_back(s);
      }
      rig.p->drain_trace();
      EXPECT_EQ(rig.driver->trace_requests.size(), c.requests) << c.what;
      EXPECT_EQ(trace.of_kind("drm_event").size(), c.event_lines) << c.what;
      std::vector<std::string> other;
      for (const auto &l : trace.lines) {
        if (!l.starts_with("kind=drm_event")) {
          other.push_back(l.starts_with("kind=trace_overflow") ? l.substr(0, l.find("receipt_ns=") + 11) : l);
        }
      }
      EXPECT_EQ(other, c.other_lines) << c.what;
      EXPECT_EQ(rig.p->trace_events_enabled, c.enabled_after) << c.what;
      EXPECT_EQ(rig.p->trace_after_seq, c.after_seq) << c.what;
      // Once off, new presentations read no trace.
      rig.driver->waits = {newer(50, rig.clock.ns())};
      const auto before = rig.driver->trace_requests.size();
      EXPECT_EQ(rig.p->wait_for_presentation(0), 0) << c.what;
      EXPECT_EQ(rig.driver->trace_requests.size() > before, c.enabled_after) << c.what;
    }
    trace_lines_t trace;
    rig_t rig;
    rig.p->trace_events_enabled = true;
    rig.p->trace_after_seq = 10;
    rig.driver->traces = {events(10, 11, 1, 11)};
    rig.p->drain_trace();
    EXPECT_EQ(trace.lines, std::vector<std::string> {"kind=drm_event crtc=7 seq=11 raw_ns=1011 receipt_ns=" + std::to_string(rig.clock.ns())});
  }

  // A virtual driver on the fake clock: presentations at the listed times,
  // a blocking wait advancing the clock to the next one.
  struct virtual_driver_t: presentation_transport_t {
    fake_clock_t &clock;
    std::vector<std::int64_t> times;  // ascending
    int exports = 0;

    explicit virtual_driver_t(fake_clock_t &c): clock {c} {}

    std::uint64_t newest(std::int64_t t) const { return static_cast<std::uint64_t>(std::upper_bound(times.begin(), times.end(), t) - times.begin()); }

    int wait(presentation_wait_t &r) override {
      const std::int64_t deadline = clock.ns() + std::int64_t {r.timeout_ms} * ms;
      if (newest(clock.ns()) <= r.sequence && r.sequence < times.size() && times[r.sequence] <= deadline) {
        clock.t = steady_clock::time_point {std::chrono::nanoseconds {times[r.sequence]}};
      }
      const auto seq = newest(clock.ns());
      if (seq > r.sequence) {
        r.sequence = seq;
        r.timestamp_ns = times[seq - 1];
        r.flags = 1;
      } else {
        clock.t = std::max(clock.t, steady_clock::time_point {std::chrono::nanoseconds {deadline}});
        r.flags = 2;
      }
      return 0;
    }

    int export_frame(presentation_frame_t &r) override {
      const auto seq = newest(clock.ns());
      if (!seq) {
        r.kind = 2;
        for (int i = 0; i < 4; ++i) {
          r.fds[i] = r.aux_fds[i] = -1;
        }
        return 0;
      }
      ++exports;
      frame(seq, times[seq - 1], eventfd(0, EFD_CLOEXEC))(r);
      return 0;
    }

    int trace(presentation_trace_t &) override { return ENOTTY; }
  };

  struct paced_rig_t {
    fake_clock_t clock;
    virtual_driver_t *driver;
    std::unique_ptr<presentation_t> p;
    trace_lines_t trace;
    std::chrono::nanoseconds snapshot_takes {2ms};

    explicit paced_rig_t(std::vector<std::int64_t> times) {
      auto owned = std::make_unique<virtual_driver_t>(clock);
      driver = owned.get();
      for (auto &t : times) {
        t += clock.ns();
      }
      driver->times = std::move(times);
      p = std::make_unique<presentation_t>(crtc, std::move(owned), clock);
    }

    snapshot_fn snapshot() {
      return [this](const platf::image_pull_cb_t &pull, std::shared_ptr<platf::img_t> &img, std::chrono::milliseconds, bool) {
        if (!pull(img)) {
          return capture_status_e::interrupted;
        }
        img->capture_timestamp = clock.t;
        p->drop_latched();
        clock.t += snapshot_takes;
        return capture_status_e::ok;
      };
    }

    platf::image_pull_cb_t pull() {
      return [](std::shared_ptr<platf::img_t> &img) {
        img = std::make_shared<platf::img_t>();
        return true;
      };
    }
  };

  std::vector<std::int64_t> every(std::int64_t period, int count, std::int64_t from = 0) {
    std::vector<std::int64_t> out;
    for (int i = 0; i < count; ++i) {
      out.push_back(from + period * i);
    }
    return out;
  }

  std::int64_t field(const std::map<std::string, std::string> &line, const char *key) {
    return std::stoll(line.at(key));
  }

  TEST(kms_presentation_selection, presentations_at_120_hz_into_60_hz) {
    paced_rig_t rig {every(8'333'333, 200, ms)};
    rig.clock.t += 2ms;
    ASSERT_EQ(rig.p->start(16'666'666), 0);
    std::vector<std::pair<bool, std::optional<tp>>> pushes;
    const auto status = rig.p->capture_presented_frame(
      [&](std::shared_ptr<platf::img_t> &&img, bool captured) {
        pushes.emplace_back(captured, img ? img->frame_timestamp : std::nullopt);
        return pushes.size() < 40;
      },
      rig.pull(), false, rig.snapshot());
    EXPECT_EQ(status, capture_status_e::ok);
    const auto sel = rig.trace.of_kind("selection");
    ASSERT_GE(sel.size(), 30u);
    // The first selection: no credit yet, nothing coalesced.
    EXPECT_EQ(field(sel[0], "coalesced"), 0);
    EXPECT_EQ(field(sel[0], "waited"), 0);
    EXPECT_EQ(field(sel[0], "stored_credit_after_ns"), 16'666'666);
    for (std::size_t i = 3; i < sel.size(); ++i) {
      EXPECT_EQ(field(sel[i], "coalesced"), 1) << i;
      EXPECT_EQ(field(sel[i], "waited"), 1) << i;
      EXPECT_EQ(field(sel[i], "stall_reset"), 0) << i;
      const auto gap = field(sel[i], "delivery_ns") - field(sel[i - 1], "delivery_ns");
      EXPECT_GE(gap, 16'666'666 - 1) << i;
      EXPECT_LE(gap, 16'666'666 + 2 * ms) << i;
    }
    for (const auto &[captured, stamp] : pushes) {
      if (captured) {
        EXPECT_TRUE(stamp.has_value());
      }
    }
  }

  TEST(kms_presentation_selection, a_long_pause_resets_the_credit_and_a_short_one_keeps_it) {
    // Three frames, a pause of 50 ms (three intervals), two frames 1 ms apart,
    // a pause of 20 ms (less than two intervals), two frames 1 ms apart.
    std::vector<std::int64_t> times {0, 17 * ms, 34 * ms, 84 * ms, 85 * ms};
    paced_rig_t rig {times};
    rig.snapshot_takes = 0ns;
    ASSERT_EQ(rig.p->start(16'666'666), 0);  // nothing presented yet
    int frames = 0;
    rig.p->capture_presented_frame(
      [&](std::shared_ptr<platf::img_t> &&, bool captured) {
        frames += captured;
        return rig.clock.ns() < rig.driver->times.back() + 100 * ms;
      },
      rig.pull(), false, rig.snapshot());
    const auto sel = rig.trace.of_kind("selection");
    ASSERT_EQ(sel.size(), 5u);
    EXPECT_EQ(frames, 5);
    // The frame after the long pause goes at once and resets the credit...
    EXPECT_EQ(field(sel[3], "waited"), 0);
    EXPECT_EQ(field(sel[3], "stall_reset"), 1);
    EXPECT_EQ(field(sel[3], "stored_credit_after_ns"), 0);
    // ...so the next one waits a full interval.
    EXPECT_EQ(field(sel[4], "waited"), 1);
    EXPECT_EQ(field(sel[4], "delivery_ns") - field(sel[3], "delivery_ns"), 16'666'666);

    std::vector<std::int64_t> short_pause {0, 17 * ms, 34 * ms, 54 * ms, 55 * ms};
    paced_rig_t again {short_pause};
    again.snapshot_takes = 0ns;
    ASSERT_EQ(again.p->start(16'666'666), 0);
    again.p->capture_presented_frame([&](std::shared_ptr<platf::img_t> &&, bool) { return again.clock.ns() < again.driver->times.back() + 100 * ms; },
                                     again.pull(), false, again.snapshot());
    const auto kept = again.trace.of_kind("selection");
    ASSERT_EQ(kept.size(), 5u);
    EXPECT_EQ(field(kept[3], "stall_reset"), 0);
    // The stored credit lets the second frame after the pause go at once.
    EXPECT_EQ(field(kept[4], "waited"), 0);
    EXPECT_EQ(field(kept[4], "delivery_ns"), again.driver->times[4]);
  }

  TEST(kms_presentation_selection, a_wakeup_redelivers_the_latest_presentation) {
    paced_rig_t rig {{0}};
    ASSERT_EQ(rig.p->start(16'666'666), 0);
    int idle = 0;
    std::vector<std::optional<tp>> delivered;
    rig.p->capture_presented_frame(
      [&](std::shared_ptr<platf::img_t> &&img, bool captured) {
        if (captured) {
          delivered.push_back(img->frame_timestamp);
          return delivered.size() < 2;
        }
        if (++idle == 3) {
          rig.p->request_wakeup();  // a consumer joined
        }
        return idle < 10;
      },
      rig.pull(), false, rig.snapshot());
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0], delivered[1]) << "the original presentation time";
    const auto sel = rig.trace.of_kind("selection");
    ASSERT_EQ(sel.size(), 2u);
    EXPECT_EQ(sel[1].at("selected_seq"), sel[0].at("selected_seq"));
    EXPECT_EQ(field(sel[1], "coalesced"), 0);
    EXPECT_EQ(rig.driver->exports, 3) << "the start, the first selection and the re-export";
  }

  TEST(kms_presentation_selection, idle_pushes_and_stalls) {
    // Nothing presented: a push without a frame about every 16 ms.
    {
      paced_rig_t rig {{}};
      rig.p->events_active = true;
      std::vector<std::int64_t> at;
      const auto status = rig.p->capture_presented_frame(
        [&](std::shared_ptr<platf::img_t> &&img, bool captured) {
          EXPECT_FALSE(captured);
          EXPECT_EQ(img, nullptr);
          at.push_back(rig.clock.ns());
          return at.size() < 5;
        },
        rig.pull(), false, rig.snapshot());
      EXPECT_EQ(status, capture_status_e::ok);
      ASSERT_EQ(at.size(), 5u);
      EXPECT_EQ(at[4] - at[3], 16 * ms);
    }
    // A presentation pending for five seconds ends event-driven capture.
    {
      rig_t rig;
      rig.p->events_active = true;
      for (int i = 0; i < 400; ++i) {
        rig.driver->waits.push_back(none(true));
      }
      int pushes = 0;
      const auto status = rig.p->capture_presented_frame([&](std::shared_ptr<platf::img_t> &&, bool) { return ++pushes < 1000; },
                                                         [](std::shared_ptr<platf::img_t> &) { return true; }, false, {});
      EXPECT_EQ(status, std::nullopt);
      EXPECT_EQ(pushes, 312) << "5 s in 16 ms waits";
    }
  }

  // A KMS display with a test snapshot, for the capture slot itself.
  struct test_display_t: display_t {
    std::function<capture_status_e(const platf::image_pull_cb_t &, std::shared_ptr<platf::img_t> &)> shot;

    std::shared_ptr<platf::img_t> alloc_img() override { return std::make_shared<platf::img_t>(); }

    capture_status_e snapshot(const platf::image_pull_cb_t &pull, std::shared_ptr<platf::img_t> &img, std::chrono::milliseconds, bool) override {
      return shot(pull, img);
    }
  };

  TEST(kms_display_capture, lost_events_refuse_the_fixed_rate_fallback) {
    test_support::log_capture_t log {2, "kmscapture"};
    test_display_t display;
    display.frame_interval = 16'666'666;
    display.presentation_events_required = true;
    rig_t rig;
    rig.driver->waits = {fails(ENODEV)};
    rig.p->events_active = true;
    display.presentation = std::move(rig.p);
    EXPECT_TRUE(display.is_presentation_paced());
    bool cursor = false;
    int shots = 0;
    display.shot = [&](const platf::image_pull_cb_t &, std::shared_ptr<platf::img_t> &) {
      ++shots;
      return capture_status_e::ok;
    };
    auto push = [](std::shared_ptr<platf::img_t> &&, bool) { return true; };
    auto pull = [](std::shared_ptr<platf::img_t> &) { return true; };
    EXPECT_EQ(display.capture(push, pull, &cursor), capture_status_e::error);
    EXPECT_EQ(display.capture(push, pull, &cursor), capture_status_e::error);
    EXPECT_EQ(shots, 0);
    EXPECT_FALSE(display.is_presentation_paced());
    EXPECT_EQ(event_driven_captures_in_flight.load(), 0);
    EXPECT_EQ(log.lines(), std::vector<std::string> {"Error: Quillmere DRM presentation events became unavailable; refusing fixed-rate KMS fallback."});

    // Without presentations a wake-up request changes nothing.
    test_display_t plain;
    plain.request_presentation_wakeup();
    EXPECT_FALSE(plain.is_presentation_paced());
  }

  TEST(kms_display_capture, a_slow_snapshot_restarts_the_schedule_without_a_burst) {
    test_display_t display;
    display.frame_interval = 16'666'666;
    std::vector<steady_clock::time_point> starts;
    display.shot = [&](const platf::image_pull_cb_t &, std::shared_ptr<platf::img_t> &) {
      starts.push_back(steady_clock::now());
      if (starts.size() == 2) {
        std::this_thread::sleep_for(40ms);
      }
      return starts.size() == 4 ? capture_status_e::timeout : capture_status_e::ok;
    };
    std::vector<bool> flags;
    bool cursor = false;
    const auto status = display.capture(
      [&](std::shared_ptr<platf::img_t> &&, bool captured) {
        flags.push_back(captured);
        return flags.size() < 5;
      },
      [](std::shared_ptr<platf::img_t> &) { return true; }, &cursor);
    EXPECT_EQ(status, capture_status_e::ok);
    EXPECT_EQ(flags, (std::vector<bool> {true, true, true, false, true}));
    ASSERT_EQ(starts.size(), 5u);
    // After the 40 ms snapshot the next one starts at once, and the ones after
    // it follow whole intervals later, not in a catch-up burst. The last gap is
    // measured from the restart: the schedule is absolute, so a wake-up that a
    // loaded machine delays shortens the gap after it.
    EXPECT_LT(starts[2] - starts[1], 40ms + 30ms);
    EXPECT_GE(starts[3] - starts[2], 15ms);
    EXPECT_GE(starts[4] - starts[2], 30ms);
  }

  TEST(kms_display_capture, errors_of_the_snapshot_end_the_fixed_rate_loop) {
    for (auto s : {capture_status_e::reinit, capture_status_e::interrupted, capture_status_e::error, static_cast<capture_status_e>(9)}) {
      test_display_t display;
      display.frame_interval = 1'000'000;
      display.shot = [s](const platf::image_pull_cb_t &, std::shared_ptr<platf::img_t> &) { return s; };
      bool cursor = true;
      EXPECT_EQ(display.capture([](std::shared_ptr<platf::img_t> &&, bool) { return true; }, [](std::shared_ptr<platf::img_t> &) { return true; }, &cursor), s);
    }
  }

  // The helper stand-in playing a virtual driver at `period_us`.
  std::unique_ptr<platf::kms_capture::client_t> start_player(int period_us, int w, int h) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      return nullptr;
    }
    const std::string period = std::to_string(period_us);
    const std::string width = std::to_string(w);
    const std::string height = std::to_string(h);
    const std::string crtc_text = std::to_string(crtc);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(pair[1], 3);
      execl(QUILLMERE_TEST_KMS_HELPER, "kms-helper", "present", period.c_str(), width.c_str(), height.c_str(), crtc_text.c_str(), nullptr);
      _exit(127);
    }
    close(pair[1]);
    return std::make_unique<platf::kms_capture::client_t>(pair[0], pid);
  }

  TEST(kms_display_capture, a_helper_driven_display_delivers_paced_frames) {
    // The capture raises CAP_SYS_ADMIN around its calls and empties the
    // effective set after them, as the host (which starts with it empty)
    // needs; this test process started with a full one.
    test_support::capabilities_kept_t capabilities;
    trace_lines_t trace;
    auto helper = start_player(8333, 64, 32);
    ASSERT_NE(helper, nullptr);
    auto display = std::make_shared<display_vram_t>();
    display->width = 64;
    display->height = 32;
    display->src_width = 64;
    display->src_height = 32;
    display->frame_interval = 16'666'666;
    display->presentation_events_required = true;
    display->presentation = std::make_unique<presentation_t>(crtc, make_presentation_transport(-1, helper.get()));
    ASSERT_EQ(display->presentation->start(display->frame_interval), 0);
    ASSERT_TRUE(display->is_presentation_paced());

    std::vector<std::uint64_t> sequences;
    int wrong_pixels = 0;
    const auto begin = steady_clock::now();
    bool cursor = true;
    const auto status = display->capture(
      [&](std::shared_ptr<platf::img_t> &&img, bool captured) {
        if (!captured) {
          return true;
        }
        auto *d = dynamic_cast<egl::img_descriptor_t *>(img.get());
        EXPECT_NE(d, nullptr);
        if (!d) {
          return false;
        }
        sequences.push_back(d->sequence);
        EXPECT_TRUE(d->sd.managed_virtual_framebuffer);
        EXPECT_EQ(d->sd.width, 64);
        EXPECT_EQ(d->sd.pitches[0], 256u);
        EXPECT_TRUE(d->delivery_timestamp.has_value());
        EXPECT_EQ(d->data, nullptr) << "no cursor plane";
        // The pixels of the presented frame: every byte holds its sequence.
        void *map = mmap(nullptr, 64 * 32 * 4, PROT_READ, MAP_SHARED, d->sd.fds[0], 0);
        EXPECT_NE(map, MAP_FAILED);
        if (map != MAP_FAILED) {
          const auto *bytes = static_cast<const std::uint8_t *>(map);
          wrong_pixels += std::count_if(bytes, bytes + 64 * 32 * 4, [&](std::uint8_t b) { return b != bytes[0]; });
          munmap(map, 64 * 32 * 4);
        }
        return sequences.size() < 30;
      },
      [&](std::shared_ptr<platf::img_t> &img) {
        img = display->alloc_img();
        return true;
      },
      &cursor);
    const auto elapsed = steady_clock::now() - begin;
    EXPECT_EQ(status, capture_status_e::ok);
    ASSERT_EQ(sequences.size(), 30u);
    EXPECT_EQ(sequences.front(), 1u);
    EXPECT_EQ(sequences.back(), 30u);
    EXPECT_EQ(wrong_pixels, 0);
    // At most one frame per interval on average, plus the one allowance.
    EXPECT_GE(elapsed, 16'666'666ns * 28);
    const auto sel = trace.of_kind("selection");
    ASSERT_EQ(sel.size(), 30u);
    int coalesced = 0;
    for (const auto &line : sel) {
      coalesced += line.at("coalesced") != "0";
    }
    // Presentations come twice as often as frames go: most frames skip one
    // (a late wake-up on a loaded machine skips more).
    EXPECT_GE(coalesced, 15) << ::testing::PrintToString(trace.lines);
    // The card descriptor is not real here: the event trace turns off after one error.
    EXPECT_EQ(trace.of_kind("trace_error").size(), 1u);

    // The helper leaves: events end and the display refuses to go on.
    helper->teardown();
    test_support::log_capture_t log {2, "kmshelper"};
    EXPECT_EQ(display->capture([](std::shared_ptr<platf::img_t> &&, bool) { return true; }, [](std::shared_ptr<platf::img_t> &) { return true; }, &cursor),
              capture_status_e::error);
    EXPECT_EQ(log.lines(), std::vector<std::string> {"Error: Quillmere DRM presentation events became unavailable; refusing fixed-rate KMS fallback."});
  }

}  // namespace
