// Encoder probing on a host without a GPU: each candidate's reason, the
// software encoder chosen and its modes published, an explicit native NVENC
// refused, the cache key, skip and failure counts, the throttled re-probe,
// and the test encode's attempts.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "capture_fixture.h"
#include "config/records/config.h"
#include "foundation/log_capture.h"
#include "platform/linux/graphics/cuda_driver.h"
#include "video/probe.h"
#include "video_fixture.h"

using namespace video_test;
using namespace std::chrono_literals;

namespace {

  // Settings that probing reads, restored afterwards; the cache and the
  // published state start empty.
  class probe_settings_guard_t {
  public:
    probe_settings_guard_t(const std::string &encoder, int hevc_mode, int av1_mode) {
      std::unique_lock lk {config::config_lock};
      saved_ = config::video;
      config::video.encoder = encoder;
      config::video.hevc_mode = hevc_mode;
      config::video.av1_mode = av1_mode;
      lk.unlock();
      reset();
    }

    ~probe_settings_guard_t() {
      std::unique_lock lk {config::config_lock};
      config::video = saved_;
      lk.unlock();
      reset();
    }

  private:
    static void reset() {
      video::reset_probe_cache();
      video::chosen_encoder = nullptr;
      video::active_hevc_mode = 0;
      video::active_av1_mode = 0;
      video::sablewave_probe_state = 0;
    }

    config::video_t saved_;
  };

  // System memory gets a test-pattern display; a GPU memory type gets none,
  // as on a host without a GPU.
  video::display_factory_t no_gpu_factory(std::atomic<int> *made = nullptr) {
    return [made](platf::mem_type_e mem_type, const std::string &, const video::config_t &config) -> std::shared_ptr<platf::display_t> {
      if (made) {
        ++*made;
      }
      if (mem_type != platf::mem_type_e::system) {
        QM_LOG(error) << "no display for memory type " << static_cast<int>(mem_type);
        return nullptr;
      }
      return std::make_shared<platf::test_pattern_display_t>(config.width, config.height, config.framerate);
    };
  }

  video::display_factory_t no_display_factory(std::atomic<int> *made = nullptr) {
    return [made](platf::mem_type_e, const std::string &, const video::config_t &) -> std::shared_ptr<platf::display_t> {
      if (made) {
        ++*made;
      }
      return nullptr;
    };
  }

  // A display whose encode devices cannot be made.
  class deviceless_display_t: public platf::test_pattern_display_t {
  public:
    deviceless_display_t(): test_pattern_display_t {64, 64, 30} {}

    std::unique_ptr<platf::avcodec_encode_device_t> make_avcodec_encode_device(platf::pix_fmt_e) override { return nullptr; }
  };

}  // namespace

TEST(probe_encoders, no_gpu_rejects_each_candidate_and_chooses_software) {
  capabilities_guard_t caps;
  probe_settings_guard_t settings {"", 0, 0};
  capture_platform_guard_t platform {no_gpu_factory(), {}};
  // Other cases of this program may have loaded the stand-in CUDA driver
  // already (it stays for the process).
  const bool cuda_loaded = cuda::driver() != nullptr;
  test_support::log_capture_t log {0, "probe"};
  ASSERT_EQ(video::probe_encoders(), 0);
  EXPECT_EQ(video::chosen_encoder.load(), &video::software);
  // libx264 only in automatic mode: HEVC and AV1 are off.
  EXPECT_EQ(video::active_hevc_mode.load(), 1);
  EXPECT_EQ(video::active_av1_mode.load(), 1);
  EXPECT_EQ(video::sablewave_probe_state.load(), 1);
  EXPECT_EQ(video::software.hevc.capabilities.load(), 0u);
  EXPECT_TRUE(video::software.h264.capabilities.has(video::encoder_t::PASSED));

  const auto lines = log.lines();
  EXPECT_EQ(count_lines(lines, "Error: Couldn't load cuda: -1") >= 1, !cuda_loaded) << "the synthetic display's native device needs the driver";
  for (const char *line : {
         "Info: Encoder [nvenc] failed",
         "Error: no display for memory type 3",
         "Info: Encoder [nvenc_legacy] failed",
         "Error: no display for memory type 5",
         "Info: Encoder [vulkan] failed",
         "Error: no display for memory type 1",
         "Info: Encoder [vaapi] failed",
         "Info: Found H.264 encoder: libx264 [software]",
         "Info: SableWave is unavailable: capture render device is not a DRM node: /dev/dri/renderD128",
       }) {
    EXPECT_GE(count_lines(lines, line), 1u) << line;
  }
  EXPECT_EQ(count_lines(lines, "Found HEVC encoder"), 0u);
  EXPECT_FALSE(video::last_probe_failed());
  EXPECT_FALSE(video::nothing_to_capture());

  const auto caps_now = video::ensure_encoder_capabilities(false);
  EXPECT_EQ(caps_now.hevc_mode, 1);
  EXPECT_EQ(caps_now.sablewave_mode, 1);
}

TEST(probe_encoders, explicit_native_nvenc_refuses_every_fallback) {
  capabilities_guard_t caps;
  probe_settings_guard_t settings {"nvenc", 0, 0};
  capture_platform_guard_t platform {no_gpu_factory(), {}};
  test_support::log_capture_t log {0, "probe-nvenc"};
  EXPECT_EQ(video::probe_encoders(), -1);
  EXPECT_EQ(video::chosen_encoder.load(), nullptr);
  const auto lines = log.lines();
  EXPECT_EQ(count_lines(lines, "Error: Couldn't find any working encoder matching [nvenc]"), 1u);
  EXPECT_EQ(count_lines(lines, "Error: Native NVENC was explicitly selected; refusing automatic fallback to legacy FFmpeg NVENC or another encoder"), 1u);
  EXPECT_EQ(count_lines(lines, "Trying encoder [software]"), 0u);
  EXPECT_EQ(count_lines(lines, "Fatal:"), 0u);
  EXPECT_FALSE(video::last_probe_failed()) << "no failure recorded in the cache";
}

TEST(probe_encoders, failures_count_per_configuration_and_leave_the_published_state) {
  capabilities_guard_t caps;
  probe_settings_guard_t settings {"", 1, 1};
  capture_platform_guard_t platform {no_display_factory(), {}};
  video::active_hevc_mode = 2;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    test_support::log_capture_t log {0, "probe-fail"};
    EXPECT_EQ(video::probe_encoders(), -1);
    const auto lines = log.lines();
    EXPECT_EQ(count_lines(lines, "Warning: Encoder probe failed (attempt " + std::to_string(attempt) + " for this configuration), will retry on next attempt"), 1u);
    // Said once: a launch's probe that finds the same does not repeat them.
    const std::size_t said = attempt == 1 ? 1u : 0u;
    EXPECT_EQ(count_lines(lines, "Fatal: Unable to initialize a working video encoder during startup."), said);
    EXPECT_EQ(count_lines(lines, "Fatal: There is nothing to capture"), said);
    EXPECT_EQ(count_lines(lines, "Error: Encoder probe failed again for the reason logged before."), 1u - said);
    EXPECT_TRUE(video::nothing_to_capture());
  }
  EXPECT_EQ(video::probe_failure_count(), 2);
  EXPECT_TRUE(video::last_probe_failed());
  EXPECT_EQ(video::active_hevc_mode.load(), 2) << "a failed run restores what was published";
}

// The fatal lines of a failed probe name its cause: with no display to
// capture (no desktop) no encoder got as far as its settings or its driver;
// with displays that no encoder could use, the driver and the software
// encoder's settings are the suspects.
TEST(probe_encoders, the_fatal_lines_name_the_cause) {
  const std::string nothing = "Fatal: There is nothing to capture: no display of an X server, Wayland compositor or screen-sharing portal";
  const std::string gpu = "Fatal: Please check the GPU driver and configured encoder.";
  const std::string software_too = "Fatal: The software encoder could not be opened either: check sw_preset and sw_tune";
  const std::string software = "Fatal: The software encoder could not be opened: check sw_preset and sw_tune";
  const video::display_factory_t deviceless = [](platf::mem_type_e, const std::string &, const video::config_t &) -> std::shared_ptr<platf::display_t> {
    return std::make_shared<deviceless_display_t>();
  };
  struct case_t {
    const char *name;
    const char *encoder;
    video::display_factory_t factory;
    std::vector<std::string> said;
    std::vector<std::string> unsaid;
  };
  const std::vector<case_t> cases {
    {"no display", "", no_display_factory(), {nothing}, {gpu, software_too, software}},
    {"no display, software chosen", "software", no_display_factory(), {nothing}, {gpu, software_too, software}},
    {"displays no encoder can use", "", deviceless, {gpu, software_too}, {nothing, software}},
    {"displays no encoder can use, software chosen", "software", deviceless, {software}, {nothing, gpu, software_too}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    capabilities_guard_t caps;
    probe_settings_guard_t settings {c.encoder, 0, 0};
    capture_platform_guard_t platform {c.factory, {}};
    test_support::log_capture_t log {0, "probe-cause"};
    EXPECT_EQ(video::probe_encoders(), -1);
    const auto lines = log.lines();
    EXPECT_EQ(count_lines(lines, "Fatal: Unable to initialize a working video encoder during startup."), 1u);
    for (const auto &line : c.said) {
      EXPECT_EQ(count_lines(lines, line), 1u) << line;
    }
    for (const auto &line : c.unsaid) {
      EXPECT_EQ(count_lines(lines, line), 0u) << line;
    }
  }
}

TEST(probe_encoders, a_matching_success_is_skipped_only_when_it_meets_the_modes) {
  capabilities_guard_t caps;
  capture_platform_guard_t platform {no_gpu_factory(), {}};
  for (const int mode : {1, 0}) {
    SCOPED_TRACE(mode);
    probe_settings_guard_t settings {"software", mode, mode};
    ASSERT_EQ(video::probe_encoders(), 0);
    test_support::log_capture_t log {0, "probe-skip"};
    ASSERT_EQ(video::probe_encoders(), 0);
    const auto skipped = count_lines(log.lines(), "Debug: Encoder probe skipped (cached success).");
    // Automatic mode asks for HEVC with dynamic range, which libx264 lacks.
    EXPECT_EQ(skipped, mode == 1 ? 1u : 0u);
  }
}

TEST(probe_cache, key_holds_the_settings_in_order) {
  probe_settings_guard_t settings {"software", 2, 1};
  {
    std::unique_lock lk {config::config_lock};
    config::video.amd_vbaq.reset();
    config::video.amd_coder = 2;
  }
  const auto key = video::make_probe_cache_key();
  EXPECT_EQ(key.adapter_identity, "platform-default");
  EXPECT_EQ(key.identity_source, "platform-default");
  EXPECT_EQ(key.key.rfind("encoder=software|hevc=2|av1=1|sablewave=1|amd_coder=2|amd_ltr=0|amd_queue=0|amd_usage_h264=", 0), 0u) << key.key;
  EXPECT_NE(key.key.find("|amd_vbaq=auto|"), std::string::npos) << key.key;
  {
    std::unique_lock lk {config::config_lock};
    config::video.amd_vbaq = 1;
  }
  const auto changed = video::make_probe_cache_key();
  EXPECT_NE(changed.key.find("|amd_vbaq=1|"), std::string::npos);
  EXPECT_FALSE(changed == key);
  auto other_adapter = key;
  other_adapter.identity_source = "elsewhere";
  EXPECT_TRUE(other_adapter == key) << "the identity source is only reported";
}

TEST(probe_cache, success_resets_the_failure_count_and_a_failure_forgets_the_success) {
  probe_settings_guard_t settings {"", 0, 0};
  auto a = video::make_probe_cache_key();
  auto b = a;
  b.key += "|other";
  video::record_probe_result(a, false, {}, {});
  video::record_probe_result(a, false, {}, {});
  EXPECT_EQ(video::probe_failure_count(), 2);
  video::record_probe_result(a, true, {}, {2, 1, 1, true, false, false});
  EXPECT_FALSE(video::last_probe_failed());
  EXPECT_TRUE(video::lookup_probe_cache(a).success_matches);
  EXPECT_EQ(video::lookup_probe_cache(a).record.hevc_mode, 2);
  video::record_probe_result(b, false, {}, {});
  EXPECT_EQ(video::probe_failure_count(), 1);
  EXPECT_FALSE(video::lookup_probe_cache(a).success_matches);
}

TEST(ensure_encoder_capabilities, probes_once_per_ten_seconds_after_a_failure_and_never_without_leave) {
  capabilities_guard_t caps;
  probe_settings_guard_t settings {"", 1, 1};
  std::atomic<int> made {0};
  capture_platform_guard_t platform {no_display_factory(&made), {}};

  const auto none = video::ensure_encoder_capabilities(false);
  EXPECT_EQ(none, video::probe_capabilities_t {});
  EXPECT_EQ(made.load(), 0) << "an unauthenticated caller never probes";

  bool success = true;
  EXPECT_EQ(video::ensure_encoder_capabilities(true, &success), video::probe_capabilities_t {});
  EXPECT_FALSE(success);
  const int after_first = made.load();
  EXPECT_GT(after_first, 0);
  EXPECT_EQ(video::ensure_encoder_capabilities(true, &success), video::probe_capabilities_t {});
  EXPECT_EQ(made.load(), after_first) << "the second request within 10 seconds does not probe";
}

// A probe that takes seconds does not hold the request that started it
// for longer than half a second: it is answered with what is known, and the
// probe's result serves the requests after it.
TEST(ensure_encoder_capabilities, a_slow_probe_goes_on_after_the_answer) {
  capabilities_guard_t caps;
  probe_settings_guard_t settings {"software", 1, 1};
  std::atomic<int> made {0};
  std::atomic<bool> slow {true};
  const auto fast = no_gpu_factory(&made);
  capture_platform_guard_t platform {[&](platf::mem_type_e mem_type, const std::string &name, const video::config_t &config) {
                                       if (slow.exchange(false)) {
                                         std::this_thread::sleep_for(2s);
                                       }
                                       return fast(mem_type, name, config);
                                     },
                                     {}};
  bool success = true;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(video::ensure_encoder_capabilities(true, &success), video::probe_capabilities_t {});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_FALSE(success) << "answered before the probe ended";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!video::lookup_probe_cache(video::make_probe_cache_key()).success_matches && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(video::ensure_encoder_capabilities(true, &success).hevc_mode, 1);
  EXPECT_TRUE(success) << "the probe that went on serves the next request";
}

// The host's stop in the middle of the start-up probe: the probe tries no
// further encoder (a stop waited for every one, past the shutdown's own
// deadline), says why it ended and keeps no verdict for the next start.
TEST(probe_encoders, a_stop_ends_the_probe_before_its_next_encoder) {
  capabilities_guard_t caps;
  probe_settings_guard_t settings {"", 0, 0};
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  const auto fast = no_gpu_factory();
  capture_platform_guard_t platform {[&](platf::mem_type_e mem_type, const std::string &name, const video::config_t &config) {
                                       std::unique_lock lk {mutex};
                                       if (!entered) {
                                         entered = true;
                                         changed.notify_all();
                                         changed.wait_for(lk, 30s, [&] { return released; });
                                       }
                                       lk.unlock();
                                       return fast(mem_type, name, config);
                                     },
                                     {}};
  test_support::log_capture_t log {2, "probe-stop"};
  EXPECT_FALSE(video::probe_encoders_within(0ms, true).has_value());
  {
    std::unique_lock lk {mutex};
    ASSERT_TRUE(changed.wait_for(lk, 30s, [&] { return entered; })) << "the probe never opened a display";
  }
  std::thread stopper {[] { video::stop_background_probe(); }};
  EXPECT_TRUE(eventually([] { return video::probe_stopping(); }));
  {
    std::lock_guard lk {mutex};
    released = true;
  }
  changed.notify_all();
  stopper.join();

  const auto lines = log.lines();
  // The first display the factory is asked for is nvenc_legacy's (native
  // NVENC probes on a synthetic source): the encoders after it stay untried.
  EXPECT_EQ(count_lines(lines, "Info: Trying encoder [nvenc_legacy]"), 1u);
  for (const char *later : {"Info: Trying encoder [vulkan]", "Info: Trying encoder [vaapi]", "Info: Trying encoder [software]"}) {
    EXPECT_EQ(count_lines(lines, later), 0u) << later;
  }
  EXPECT_EQ(count_lines(lines, "Info: Encoder probe stopped: the host is stopping."), 1u);
  EXPECT_EQ(count_lines(lines, "Fatal: "), 0u);
  EXPECT_EQ(count_lines(lines, "Failed to probe encoders"), 0u);
  EXPECT_EQ(video::chosen_encoder.load(), nullptr);
  EXPECT_FALSE(video::last_probe_failed()) << "a stopped probe is no verdict on the encoders";
  EXPECT_EQ(video::probe_failure_count(), 0);
}

TEST(ensure_encoder_capabilities, reports_the_cached_success_without_probing) {
  capabilities_guard_t caps;
  probe_settings_guard_t settings {"software", 1, 1};
  std::atomic<int> made {0};
  capture_platform_guard_t platform {no_gpu_factory(&made), {}};
  ASSERT_EQ(video::probe_encoders(), 0);
  const int probed = made.load();
  bool success = false;
  const auto caps_now = video::ensure_encoder_capabilities(true, &success);
  EXPECT_TRUE(success);
  EXPECT_EQ(caps_now.hevc_mode, 1);
  EXPECT_EQ(made.load(), probed);
}

TEST(validate_config, attempts_one_for_h264_three_for_higher_codecs) {
  struct case_t {
    int video_format;
    std::size_t retries;
  };
  for (const auto &c : {case_t {0, 0}, case_t {1, 2}, case_t {2, 2}}) {
    SCOPED_TRACE(c.video_format);
    test_support::log_capture_t log {0, "validate"};
    std::shared_ptr<platf::display_t> display = std::make_shared<deviceless_display_t>();
    EXPECT_EQ(video::validate_config(display, video::software, video::probe_config_one_ref(c.video_format)), -1);
    const auto lines = log.lines();
    EXPECT_EQ(count_lines(lines, "config (attempt "), c.retries);
    if (c.retries) {
      const char *label = c.video_format == 1 ? "HEVC" : "AV1";
      EXPECT_EQ(count_lines(lines, std::string {"Debug: Encoder probe: failed to validate "} + label + " config (attempt 1/3), retrying."), 1u);
      EXPECT_EQ(count_lines(lines, std::string {"Debug: Encoder probe: failed to validate "} + label + " config (attempt 2/3), retrying."), 1u);
    }
  }
}

TEST(validate_config, libx264_passes_with_its_vui_reported) {
  capabilities_guard_t caps;
  video::software.h264.capabilities.publish(all_caps);
  std::shared_ptr<platf::display_t> display = std::make_shared<platf::test_pattern_display_t>(640, 360, 60);
  EXPECT_GE(video::validate_config(display, video::software, video::probe_config_one_ref(0)), 0);
}

TEST(reset_display, a_factory_that_never_succeeds_is_asked_twice) {
  std::atomic<int> made {0};
  capture_platform_guard_t platform {no_display_factory(&made), {}};
  std::shared_ptr<platf::display_t> holder = std::make_shared<platf::test_pattern_display_t>(8, 8, 30);
  const auto start = std::chrono::steady_clock::now();
  video::reset_display(holder, platf::mem_type_e::system, "", video::config_t {});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(holder, nullptr);
  EXPECT_EQ(made.load(), 2);
  EXPECT_GE(took, 500ms);
}
