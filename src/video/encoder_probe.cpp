// Encoder probing: the choice of the encoder sessions use and the published
// probe state.
#include <algorithm>
#include <shared_mutex>
#include <vector>

#include "config/records/config.h"
#include "foundation/logging.h"
#include "platform/linux/capture/portal.h"
#include "platform/linux/capture_backends.h"
#include "video/probe.h"
#include "video/wavelet_probe.h"

namespace video {

  std::atomic<encoder_t *> chosen_encoder {nullptr};
  std::atomic<int> active_hevc_mode {0};
  std::atomic<int> active_av1_mode {0};
  std::atomic<int> sablewave_probe_state {0};
  std::atomic<bool> active_ref_frame_invalidation {false};
  std::array<std::atomic<bool>, 3> active_yuv444 {};
  std::mutex probe_mutex;

  namespace {
    struct published_t {
      encoder_t *chosen;
      int hevc, av1, sablewave;
      bool rfi;
      std::array<bool, 3> yuv444;
    };

    published_t save_published() {
      return {chosen_encoder.load(), active_hevc_mode.load(), active_av1_mode.load(), sablewave_probe_state.load(), active_ref_frame_invalidation.load(), {active_yuv444[0].load(), active_yuv444[1].load(), active_yuv444[2].load()}};
    }

    void restore_published(const published_t &p) {
      active_hevc_mode = p.hevc;
      active_av1_mode = p.av1;
      sablewave_probe_state = p.sablewave;
      active_ref_frame_invalidation = p.rfi;
      for (std::size_t i = 0; i < 3; ++i) {
        active_yuv444[i] = p.yuv444[i];
      }
    }

    bool meets(int mode, const encoder_t::codec_entry_t &entry) {
      if (mode == 2) {
        return entry.capabilities.has(encoder_t::PASSED);
      }
      if (mode == 3) {
        return entry.capabilities.has(encoder_t::PASSED) && entry.capabilities.has(encoder_t::DYNAMIC_RANGE);
      }
      return true;
    }

    // A cached success satisfies the configured modes.
    bool satisfies(int mode, bool passed, bool dynamic_range) {
      if (mode == 1) {
        return true;
      }
      if (mode == 2) {
        return passed;
      }
      return passed && dynamic_range;
    }

    void downgrade(const encoder_t &e) {
      const auto one = [&](std::atomic<int> &mode, const encoder_t::codec_entry_t &entry, const char *main10, const char *plain) {
        if (mode == 3 && !entry.capabilities.has(encoder_t::DYNAMIC_RANGE)) {
          QM_LOG(warning) << "Encoder [" << e.name << main10;
          mode = 0;
        } else if (mode == 2 && !entry.capabilities.has(encoder_t::PASSED)) {
          QM_LOG(warning) << "Encoder [" << e.name << plain;
          mode = 0;
        }
      };
      one(active_hevc_mode, e.hevc, "] does not support HEVC Main10 on this system", "] does not support HEVC on this system");
      one(active_av1_mode, e.av1, "] does not support AV1 Main10 on this system", "] does not support AV1 on this system");
    }

    void log_codec(const char *title, const char *found, const encoder_t::codec_entry_t &entry, const encoder_t &e) {
      QM_LOG(debug) << title;
      static constexpr std::pair<encoder_t::capability_e, const char *> bits[] {
        {encoder_t::PASSED, "PASSED"},
        {encoder_t::REF_FRAMES_RESTRICT, "REF_FRAMES_RESTRICT"},
        {encoder_t::DYNAMIC_RANGE, "DYNAMIC_RANGE"},
        {encoder_t::YUV444, "YUV444"},
        {encoder_t::VUI_PARAMETERS, "VUI_PARAMETERS"},
      };
      for (const auto &[bit, name] : bits) {
        QM_LOG(debug) << name << (entry.capabilities.has(bit) ? ": supported" : ": unsupported");
      }
      QM_LOG(debug) << "-------------------";
      QM_LOG(info) << found << entry.name << " [" << e.name << ']';
    }

    int resolve_mode(const encoder_t::codec_entry_t &entry) {
      if (entry.capabilities.has(encoder_t::PASSED) && entry.capabilities.has(encoder_t::DYNAMIC_RANGE)) {
        return 3;
      }
      return entry.capabilities.has(encoder_t::PASSED) ? 2 : 1;
    }

    int run(const probe_cache_key_t &key) {
      // The configuration of this run, read once.
      std::string wanted;
      int hevc_mode, av1_mode;
      bool sablewave_on, adapter_set;
      {
        std::shared_lock lk {config::config_lock};
        wanted = config::video.encoder;
        hevc_mode = config::video.hevc_mode < 4 ? config::video.hevc_mode : 0;
        av1_mode = config::video.av1_mode < 4 ? config::video.av1_mode : 0;
        sablewave_on = config::video.sablewave;
        adapter_set = !config::video.adapter_name.empty() || !config::video.adapter_pnp_id.empty();
      }

      if (const auto summary = cached_success_summary(key)) {
        if (satisfies(hevc_mode, summary->hevc_passed, summary->hevc_dynamic_range) && satisfies(av1_mode, summary->av1_passed, summary->av1_dynamic_range)) {
          QM_LOG(debug) << "Encoder probe skipped (cached success).";
          return 0;
        }
      }

      const auto saved = save_published();
      std::vector<encoder_t *> candidates {encoders.begin(), encoders.end()};
      active_hevc_mode = hevc_mode;
      active_av1_mode = av1_mode;
      active_ref_frame_invalidation = false;
      for (auto &y : active_yuv444) {
        y = false;
      }
      clear_probe_display_cache();
      const auto context = make_probe_context();

      // A refused Share dialog ends the run: every further encoder would
      // only fail on the same capture, or ask the user again.
      const auto try_candidate = [&](encoder_t *e) {
        if (probe_stopping() || portal::share_refused()) {
          return false;
        }
        auto *current = chosen_encoder.load();
        return probe_encoder(*e, current && current != e, context);
      };
      const auto remove = [&](encoder_t *e) {
        candidates.erase(std::remove(candidates.begin(), candidates.end(), e), candidates.end());
      };

      const auto fail = [&](bool fatal_lines) {
        if (probe_stopping()) {
          // Not a finding about the encoders: nothing is recorded, and the
          // next start probes again.
          QM_LOG(info) << "Encoder probe stopped: the host is stopping.";
        } else if (portal::share_refused()) {
          // Not a finding about the encoders either: nothing is recorded.
          QM_LOG(error) << "Encoder probe ended: screen sharing was refused on the host's desktop; a client's next launch asks again.";
        } else if (fatal_lines) {
          const auto finding = !probe_opened_capture_display() ? probe_finding_e::nothing_to_capture :
                               wanted == "software"            ? probe_finding_e::software_failed :
                                                                 probe_finding_e::no_encoder;
          if (!note_probe_finding(finding)) {
            // Said at the first failure; a launch's probe that finds the
            // same answers its client in words of its own.
            QM_LOG(error) << "Encoder probe failed again for the reason logged before.";
          } else {
            QM_LOG(fatal) << "Unable to initialize a working video encoder during startup.";
            if (finding == probe_finding_e::nothing_to_capture) {
              // No encoder but native NVENC (which has a source of its own)
              // got as far as its settings or its driver.
              QM_LOG(fatal) << "There is nothing to capture: no display of an X server, Wayland compositor or screen-sharing portal could be opened "
                               "to test the encoders on; streams need the host started in a desktop session.";
            } else if (finding == probe_finding_e::software_failed) {
              // The software encoder was among those tried: its own settings
              // are as likely a cause as a GPU driver, and the only one
              // without a GPU.
              QM_LOG(fatal) << "The software encoder could not be opened: check sw_preset and sw_tune; the encoder library's lines above say why.";
            } else {
              QM_LOG(fatal) << (adapter_set ? "Please ensure the selected GPU is available and its encoder driver is working." : "Please check the GPU driver and configured encoder.");
              QM_LOG(fatal) << "The software encoder could not be opened either: check sw_preset and sw_tune; the encoder library's lines above say why.";
            }
          }
          record_probe_result(key, false, {}, {});
        }
        restore_published(saved);
        // Displays opened for probing are not kept past the run.
        clear_probe_display_cache();
        return -1;
      };

      encoder_t *chosen = nullptr;
      if (!wanted.empty()) {
        const bool native_explicit = wanted == "nvenc";
        if (wanted == "nvenc_legacy") {
          remove(&nvenc);
        }
        auto it = std::find_if(candidates.begin(), candidates.end(), [&](encoder_t *e) { return e->name == wanted; });
        if (it != candidates.end()) {
          auto *e = *it;
          if (try_candidate(e)) {
            downgrade(*e);
            chosen = e;
          } else {
            remove(e);
          }
        }
        if (!chosen && !probe_stopping()) {
          QM_LOG(error) << "Couldn't find any working encoder matching [" << wanted << ']';
          if (native_explicit) {
            QM_LOG(error) << "Native NVENC was explicitly selected; refusing automatic fallback to legacy FFmpeg NVENC or another encoder";
            return fail(false);
          }
        }
      }

      QM_LOG(info) << "// Testing for available encoders, this may generate errors. You can safely ignore those errors. //";

      if (!chosen && (active_hevc_mode > 1 || active_av1_mode > 1)) {
        for (auto it = candidates.begin(); it != candidates.end();) {
          auto *e = *it;
          if (!try_candidate(e)) {
            it = candidates.erase(it);
            continue;
          }
          if (meets(active_hevc_mode, e->hevc) && meets(active_av1_mode, e->av1)) {
            chosen = e;
            break;
          }
          ++it;
        }
        if (!chosen && !probe_stopping()) {
          QM_LOG(error) << "Couldn't find any working encoder that meets HEVC/AV1 requirements";
        }
      }

      while (!chosen && !candidates.empty()) {
        auto *e = candidates.front();
        if (try_candidate(e)) {
          downgrade(*e);
          chosen = e;
        } else {
          candidates.erase(candidates.begin());
        }
      }
      if (!chosen) {
        return fail(true);
      }

      auto &e = *chosen;
      QM_LOG(info) << "// Ignore any errors mentioned above, they are not relevant. //";
      active_ref_frame_invalidation = (e.flags & encoder_t::flag_ref_invalidation) != 0;
      const auto has444 = [](const encoder_t::codec_entry_t &c) { return c.capabilities.has(encoder_t::PASSED) && c.capabilities.has(encoder_t::YUV444); };
      active_yuv444[0] = has444(e.h264);
      active_yuv444[1] = has444(e.hevc);
      active_yuv444[2] = has444(e.av1);

      log_codec("------  h264 ------", "Found H.264 encoder: ", e.h264, e);
      if (e.hevc.capabilities.has(encoder_t::PASSED)) {
        log_codec("------  hevc ------", "Found HEVC encoder: ", e.hevc, e);
      }
      if (e.av1.capabilities.has(encoder_t::PASSED)) {
        log_codec("------  av1 ------", "Found AV1 encoder: ", e.av1, e);
      }
      if (active_hevc_mode == 0) {
        active_hevc_mode = resolve_mode(e.hevc);
      }
      if (active_av1_mode == 0) {
        active_av1_mode = resolve_mode(e.av1);
      }

      if (!sablewave_on) {
        QM_LOG(info) << "SableWave is disabled by configuration";
        sablewave_probe_state = 1;
      } else {
        sablewave_probe_state = probe_wavelet_codec() ? 2 : 1;
      }

      if (probe_stopping()) {
        // What the stop cut short would read as unsupported: not kept.
        return fail(false);
      }
      probe_summary_t summary;
      summary.hevc_passed = e.hevc.capabilities.has(encoder_t::PASSED);
      summary.hevc_dynamic_range = e.hevc.capabilities.has(encoder_t::DYNAMIC_RANGE);
      summary.av1_passed = e.av1.capabilities.has(encoder_t::PASSED);
      summary.av1_dynamic_range = e.av1.capabilities.has(encoder_t::DYNAMIC_RANGE);
      summary.any_dynamic_range = summary.hevc_dynamic_range || summary.av1_dynamic_range;
      probe_capabilities_t record {active_hevc_mode.load(), active_av1_mode.load(), sablewave_probe_state.load(), active_yuv444[0].load(), active_yuv444[1].load(), active_yuv444[2].load()};
      record_probe_result(key, true, summary, record);
      note_probe_finding(probe_finding_e::none);
      chosen_encoder = chosen;
      clear_probe_display_cache();
      return 0;
    }
  }  // namespace

  int probe_encoders() {
    std::lock_guard lk {probe_mutex};
    const auto key = make_probe_cache_key();
    record_probe_attempt(key);
    const auto saved = save_published();
    int result;
    try {
      result = run(key);
    } catch (...) {
      restore_published(saved);
      clear_probe_display_cache();
      record_probe_attempt(key);
      throw;
    }
    try {
      record_probe_attempt(key);
    } catch (...) {
      QM_LOG(warning) << "Unable to record the final encoder probe adapter key.";
    }
    return result;
  }

}  // namespace video
