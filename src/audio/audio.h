// Audio capture and encoding of stream sessions: the Opus stream layouts,
// the encode thread, the process-wide audio context shared by concurrent
// sessions and the retention of audio for resumable applications.
//
// A session's audio thread runs, after its client's first audio ping:
//   audio::capture(session_mail, config.audio, session);  // until "shutdown"
// and the audio broadcast thread drains
//   mail::process_mail->queue<audio::packet_t>(mail::audio_packets).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/mail.h"
#include "foundation/utility.h"

namespace stream {
  struct session_t;
}  // namespace stream

namespace platf {
  class audio_control_t;
  struct sink_t;
}  // namespace platf

namespace audio {

  // The session's negotiated audio format (written by ANNOUNCE); the same
  // fields, in the same order, as the stream configuration's audio part.
  struct config_t {
    enum flag_e : std::uint64_t {
      high_quality = 1u << 0,  // the high-quality layouts
      host_audio = 1u << 1,  // the sound keeps playing on the host
      custom_surround_params = 1u << 2,  // custom_stream_params replace the layout's
      continuous_audio = 1u << 3,
    };

    std::int32_t packet_duration = 5;  // milliseconds per packet
    std::int32_t channels = 2;
    std::int32_t channel_mask = 0;

    struct {
      std::int32_t channel_count = 0;
      std::int32_t stream_count = 0;
      std::int32_t coupled_stream_count = 0;
      std::array<std::uint8_t, 8> mapping {};
    } custom_stream_params;

    std::uint64_t flags = 0;
    bool input_only = false;

    bool has(flag_e flag) const { return (flags & flag) != 0; }
  };

  // One Opus multistream layout.
  struct stream_config_t {
    int sample_rate;
    int channel_count;
    int streams;
    int coupled_streams;
    const std::uint8_t *mapping;  // channel_count speaker indices
    int bitrate;  // bits per second over all streams
  };

  enum stream_config_e : int {
    stereo,
    high_stereo,
    surround51,
    high_surround51,
    surround71,
    high_surround71,
    max_stream_config,
  };

  extern const stream_config_t stream_configs[max_stream_config];

  // The layout of a session and its frame size in samples per channel. The
  // mapping may point into `config`, which must outlive the result.
  struct mapped_stream_t {
    stream_config_t stream;
    int frame_size;
  };

  mapped_stream_t map_stream(const config_t &config);

  // Empty when Opus and the capture can use the layout; else why not.
  std::string check_stream(const mapped_stream_t &mapped);

  // The session a packet belongs to; held by every packet so the session
  // outlives its queued audio.
  using channel_data_t = std::shared_ptr<stream::session_t>;

  // One encoded packet for the audio broadcast: its session and the Opus
  // bytes (capacity 1400, size the encoded length).
  using packet_t = std::pair<channel_data_t, util::buffer_t<std::uint8_t>>;

  inline constexpr std::size_t max_packet_size = 1400;

  // Frames of interleaved float samples from the capture to the encoder.
  using sample_queue_t = safe::queue_t<std::vector<float>>;

  inline constexpr std::uint32_t sample_queue_bound = 30;

  // Sees the samples of every frame the encoder takes (the browser
  // preview's audio intake, installed at start-up); none by default.
  using frame_tap_t = void (*)(const std::vector<float> &samples, std::int32_t sample_rate, std::int32_t channels, std::int32_t frames);
  void set_frame_tap(frame_tap_t tap);

  // Body of the thread "audio::encode": encodes each frame of `samples` into
  // one packet on the process mail's "audio_packets" until `samples` stops.
  // A layout Opus refuses or an encoding error ends this session's encoding
  // only (the sample queue is stopped); other sessions go on.
  void encodeThread(std::shared_ptr<sample_queue_t> samples, config_t config, channel_data_t channel_data);

  // The whole audio life of one session, on its audio thread: joins the
  // shared context, chooses and switches the sink, captures and encodes
  // until the session mail's "shutdown" event is raised, then releases the
  // context. Without audio it only waits for "shutdown".
  void capture(safe::mail_t session_mail, const config_t &config, channel_data_t channel_data);

  // The sink a session captures, from the configured sinks and the context's.
  std::string choose_sink(const config_t &config, const stream_config_t &stream, const platf::sink_t &sink,
                          const std::string &virtual_sink, const std::string &audio_sink);

  // Application lifecycle, called by the application manager: after a launch
  // stored the running id, and at the start of ending the application.
  void note_app_launch();
  void restore_retained_audio();

  // Returns once no restore of the retained audio state is in progress.
  // note_app_launch waits the same way and sets its mark under the same lock.
  void wait_for_retained_restore();

  // The running application's id (positive while one runs); installed at
  // start-up by the program, 0 until then.
  using running_app_reader_t = std::int32_t (*)();
  void set_running_app_reader(running_app_reader_t reader);

  // Makes the audio control for a context start; null: the default choice
  // (session helper in machine-host mode, else libpulse). For tests.
  using control_factory_t = std::function<std::unique_ptr<platf::audio_control_t>()>;
  void set_control_factory(control_factory_t factory);

}  // namespace audio
