// The audio of one stream session: sink choice, capture loop and the
// encode thread it feeds.
#include "audio/audio.h"

#include <chrono>
#include <shared_mutex>
#include <thread>

#include "audio/context.h"
#include "config/records/config.h"
#include "foundation/logging.h"
#include "platform/linux/services.h"

namespace audio {

  namespace {

    // The session goes on without audio until it ends.
    void capture_failed_scope(safe::mail_raw_t::event_t<bool> &shutdown) {
      QM_LOG(error) << "Unable to initialize audio capture. The stream will not have audio.";
      shutdown->view();
    }

  }  // namespace

  std::string choose_sink(const config_t &config, const stream_config_t &stream, const platf::sink_t &sink,
                          const std::string &virtual_sink, const std::string &audio_sink) {
    std::string chosen = !virtual_sink.empty() ? virtual_sink : !audio_sink.empty() ? audio_sink : sink.host;
    // Only a client that wants the sound kept on the host, with no virtual
    // sink configured, keeps a real sink.
    const bool keep = config.has(config_t::host_audio) && virtual_sink.empty() && !chosen.empty();
    if (!keep && sink.null) {
      switch (stream.channel_count) {
        case 2:
          chosen = sink.null->stereo;
          break;
        case 6:
          chosen = sink.null->surround51;
          break;
        case 8:
          chosen = sink.null->surround71;
          break;
        default:
          break;
      }
    }
    return chosen;
  }

  void capture(safe::mail_t session_mail, const config_t &config, channel_data_t channel_data) {
    auto shutdown = session_mail->event<bool>(mail::shutdown);

    config::audio_t settings;
    {
      std::shared_lock config_shared {config::config_lock};
      settings = config::audio;
    }
    if (!settings.stream_audio || config.input_only) {
      shutdown->view();
      return;
    }

    const auto mapped = map_stream(config);
    const auto &stream = mapped.stream;
    // A layout Opus or the capture cannot take ends this session's audio
    // before anything is opened.
    if (auto why = check_stream(mapped); !why.empty()) {
      QM_LOG(error) << "Refusing Opus stream parameters: " << why;
      capture_failed_scope(shutdown);
      return;
    }

    auto ctx = acquire_audio_ctx();
    if (!ctx) {
      return;
    }
    note_session_audio_start();

    if (!ctx->control) {
      capture_failed_scope(shutdown);
      return;
    }

    const auto sink = choose_sink(config, stream, ctx->sink, settings.virtual_sink, settings.audio_sink);
    QM_LOG(info) << "Selected audio sink: " << sink;

    if (!ctx->sink_flag->exchange(true)) {
      ctx->sink_switched = sink != ctx->sink.host;
      if (ctx->sink_switched && ctx->control->set_sink(sink) != 0) {
        capture_failed_scope(shutdown);
        return;
      }
    }

    const bool continuous = config.has(config_t::continuous_audio);
    const bool host_audio = config.has(config_t::host_audio);
    auto open = [&] {
      return ctx->control->microphone(stream.mapping, stream.channel_count, static_cast<std::uint32_t>(stream.sample_rate),
                                      static_cast<std::uint32_t>(mapped.frame_size), continuous, host_audio);
    };
    auto mic = open();
    if (!mic) {
      capture_failed_scope(shutdown);
      return;
    }

    platf::set_thread_priority(3);
    auto samples = std::make_shared<sample_queue_t>(sample_queue_bound);
    std::thread encoder {&encodeThread, samples, config, channel_data};

    const std::size_t frame_values = static_cast<std::size_t>(mapped.frame_size) * stream.channel_count;
    auto last = platf::capture_status_e::ok;
    while (!shutdown->peek() && samples->running()) {
      std::vector<float> frame(frame_values);
      auto status = mic->sample(frame);
      if (status != platf::capture_status_e::ok && status != platf::capture_status_e::reinit &&
          status != platf::capture_status_e::timeout && status != platf::capture_status_e::interrupted &&
          status != platf::capture_status_e::error) {
        status = last;  // an unknown answer repeats the last known one
      }
      if (status == platf::capture_status_e::reinit && !settings.auto_capture_sink) {
        status = platf::capture_status_e::timeout;
      }
      if (status == platf::capture_status_e::ok) {
        samples->push(std::move(frame));
      } else if (status == platf::capture_status_e::timeout) {
        last = status;
      } else if (status == platf::capture_status_e::reinit) {
        QM_LOG(info) << "Reinitializing audio capture";
        mic.reset();
        while (!(mic = open())) {
          QM_LOG(warning) << "Couldn't re-initialize audio input";
          if (shutdown->view(std::chrono::seconds {5})) {
            break;
          }
        }
        if (!mic) {
          break;
        }
        last = status;
      } else {
        // The sound server went away or the stream broke: this session
        // streams on without sound.
        QM_LOG(warning) << "Audio capture ended; the stream goes on without audio.";
        break;
      }
    }

    // capture_scope_stop: the encoder goes first, then the session's end.
    samples->stop();
    encoder.join();
    shutdown->view();
    mic.reset();
  }

}  // namespace audio
